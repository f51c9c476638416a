#include "support/tls/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace velkari::support::tls {
namespace {

// A name OpenSSL's directory lookup finds a certificate by: eight hex digits of the subject hash,
// a dot and a sequence number ("002c0b4f.0").
bool is_hash_name(std::string_view name) {
    auto dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size()) return false;
    auto hex = name.substr(0, 8), number = name.substr(9);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
           number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether one of the trust store's directories (SSL_CERT_DIR, else OpenSSL's default) is hashed.
bool trust_directory_is_hashed() {
    const char* from_env = std::getenv(X509_get_default_cert_dir_env());
    std::string_view dirs = from_env ? from_env : X509_get_default_cert_dir();
    while (!dirs.empty()) {
        auto end = dirs.find(':');
        std::filesystem::path dir(dirs.substr(0, end));
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec))
            if (is_hash_name(it->path().filename().native())) return true;
    }
    return false;
}

// The system trust store. The default paths load the whole CA bundle file into memory at once
// (about 150 certificates: ~30 ms of CPU and ~1 MB here); a hashed directory of the same
// certificates is read lazily, one issuer at a time as a handshake needs it. So the directory
// alone serves when it is hashed and no bundle file is named explicitly (SSL_CERT_FILE).
void use_system_trust_store(SSL_CTX* ctx) {
    if (std::getenv(X509_get_default_cert_file_env()) == nullptr && trust_directory_is_hashed()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
        if (lookup && X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT) == 1) return;
    }
    SSL_CTX_set_default_verify_paths(ctx);
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> client_context() {
    static std::once_flag once;
    static std::shared_ptr<boost::asio::ssl::context> context;
    std::call_once(once, [] {
        context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        use_system_trust_store(context->native_handle());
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
