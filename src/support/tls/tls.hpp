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

// Sets SNI (for names, not IP addresses) and host-name or IP verification on a stream's SSL handle,
// and offers the session last agreed with host:port for resumption (sessions the server issues on
// this handle are kept for the next connection). Returns false when OpenSSL refuses the settings.
bool prepare_client(SSL* ssl, const std::string& host, const std::string& port);

// Drops the kept session of the handle's server, after a failed handshake: the next connection
// starts afresh.
void forget_session(SSL* ssl);

}  // namespace velkari::support::tls
