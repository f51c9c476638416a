// TLS client settings shared by every outgoing connection: the system trust store
// (default verify paths, so SSL_CERT_FILE is honoured), peer verification, SNI and
// host-name verification (IP-address hosts included).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

namespace velkari::support::tls {

// A client context that verifies peers against the system trust store. Built once per process.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Sets SNI (for names, not IP addresses) and host-name or IP verification on a stream's SSL handle.
// Returns false when OpenSSL refuses the settings.
bool prepare_client(SSL* ssl, const std::string& host);

}  // namespace velkari::support::tls
