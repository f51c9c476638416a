// Network probes of the device check that the agent's clients do not offer, on the clients' own
// connect path (support/net): the addresses of a name, a proxy tunnel opened and closed again, a TLS
// handshake that tells why verification failed, the Date of a server whose certificate cannot be
// verified, and a plain request to the local page. Beast and OpenSSL stay inside probe.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/async/asio.hpp"
#include "support/net/connect.hpp"
#include "support/proxy/proxy.hpp"

namespace velkari::check {

using support::async::awaitable;
using Deadline = std::chrono::steady_clock::time_point;

// The host's addresses, as text, in the resolver's order.
awaitable<std::expected<std::vector<std::string>, std::string>> resolve(std::string host, std::string port,
                                                                        Deadline deadline);

// Connects to the proxy and asks it for a tunnel to the target, then closes the connection.
awaitable<std::expected<void, support::net::OpenError>> try_tunnel(support::proxy::Proxy via,
                                                                   support::net::Target target, Deadline deadline);

struct TlsReport {
    // Why the certificate check failed, where it did.
    enum class Refusal { none, not_yet_valid, expired, wrong_host, untrusted_issuer, other };

    bool ok = false;
    std::string error;    // the failure as the agent's clients would put it
    bool in_tls = false;  // the failure is TLS's own (its set-up or the handshake), not the way there
    Refusal refusal = Refusal::none;
    std::string refusal_text;  // OpenSSL's words for it
    std::string protocol;      // "TLSv1.3"
    std::string cipher;
    std::string subject;  // the server certificate's common name
    std::string issuer;
    std::string not_before;  // "2025-03-04 10:00:00 UTC"
    std::string not_after;

    // The certificate is not yet valid, or has expired, by this device's clock.
    bool certificate_time() const { return refusal == Refusal::not_yet_valid || refusal == Refusal::expired; }
};

// A TLS handshake with the agent's trust settings (trust store, SNI, host-name check), through
// the proxy when one is given.
awaitable<TlsReport> tls_handshake(support::net::Target target, std::optional<support::proxy::Proxy> via,
                                   Deadline deadline);

struct HeadAnswer {
    unsigned status = 0;
    std::string reason;
    std::string date;  // the Date header, empty when absent
};

// HEAD / over TLS without verifying the server, carrying nothing but Host: only to read the
// server's Date when its certificate cannot be verified.
awaitable<std::expected<HeadAnswer, std::string>> unverified_head(support::net::Target target,
                                                                  std::optional<support::proxy::Proxy> via,
                                                                  Deadline deadline);

struct LocalAnswer {
    unsigned status = 0;
    std::string reason;
    std::string body;
};
struct LocalFailure {
    bool refused = false;  // nothing listens on the port
    std::string message;
};

// GET `path` from 127.0.0.1:port over plain HTTP, directly (never through a proxy).
awaitable<std::expected<LocalAnswer, LocalFailure>> local_get(std::uint16_t port, std::string path, Deadline deadline);

}  // namespace velkari::check
