#include "support/tls/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace velkari::support::tls {

std::shared_ptr<boost::asio::ssl::context> client_context() {
    static std::once_flag once;
    static std::shared_ptr<boost::asio::ssl::context> context;
    std::call_once(once, [] {
        context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        context->set_default_verify_paths();
        context->set_verify_mode(boost::asio::ssl::verify_peer);
    });
    return context;
}

bool prepare_client(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    (void)boost::asio::ip::make_address(bare, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        // An IP literal: no SNI (not allowed for addresses), verify the address SAN instead.
        return X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) return false;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size()) == 1;
}

}  // namespace velkari::support::tls
