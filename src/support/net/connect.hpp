// The one way the cloud clients (HTTP and WebSocket) reach a server: the URL's target, the name
// lookup with its bound, the proxy's tunnel and the TCP options of a connection that may sit idle
// behind a NAT. Beast stays inside support/.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/async/asio.hpp"
#include "support/proxy/proxy.hpp"

namespace velkari::support::net {

using Clock = std::chrono::steady_clock;

// Which URL schemes a client speaks: http/https or ws/wss (the second of each is TLS).
enum class Schemes { http, ws };

struct Target {
    bool tls = false;
    std::string host;         // for resolution, SNI and verification (IPv6 without brackets)
    std::string port;         // the scheme's default when the URL gives none, or an empty one
    std::string host_header;  // host and port as written in the URL
    std::string resource;     // path and query; "/" when the URL has no path
};

// The error is a short description that never quotes the URL (its query may hold a token).
std::expected<Target, std::string> parse_target(std::string_view url, Schemes schemes);

// Whether the host is an IP address (IPv6 without brackets) rather than a name.
bool is_address(std::string_view host);

// "host:port" as a CONNECT request or a Host header writes it, an IPv6 address in brackets; the
// port always, also where the URL left it out.
std::string authority(std::string_view host, std::string_view port);

// When an exchange must end: an absolute deadline, or a window of inactivity re-armed before each
// step, or neither.
struct Timing {
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::duration> inactivity;

    void arm(boost::beast::tcp_stream& stream) const;
    // Past the deadline, whatever ended a step (the peer closing, say) is the time-out cutting it short.
    bool passed() const { return deadline && Clock::now() >= *deadline; }
    // The latest moment the current step may end.
    std::optional<Clock::time_point> limit() const;
};

// "<step>: timed out" for an expired stream or a passed deadline, else "<step>: <reason>".
std::string describe(std::string_view step, const boost::system::error_code& ec, const Timing& timing);

// The proxy that serves a connection to the target, from the variables as they are now; nothing
// for a direct connection.
std::expected<std::optional<proxy::Proxy>, std::string> route(const Target& target);

// Looks the name up off the workers and gives up at `limit`: cancelling a lookup does not stop the
// blocking resolver call behind it, so a silent name server would otherwise hold the caller.
// Callers that ask for a name while its lookup is under way share that lookup's answer.
async::awaitable<std::expected<boost::asio::ip::tcp::resolver::results_type, std::string>> resolve(
    std::string host, std::string port, std::optional<Clock::time_point> limit);
// Lookups started and not yet ended, those given up by their callers included: at most one per
// host and port.
std::size_t lookups_under_way();

// Keep-alive probes (idle 30 s, every 10 s, 3 of them) and a user time-out, so that a connection a
// NAT forgot, or one whose sent data is never acknowledged, fails within about a minute instead of
// being waited on for ever.
void set_keepalive(boost::asio::ip::tcp::socket& socket);

// Why open_tcp failed: the text the caller passes on, and the step, for a caller that points at a
// cause (the name servers, the proxy's access rules or credentials).
struct OpenError {
    enum class Step { lookup, connect, tunnel };
    Step step = Step::connect;
    std::string message;
    unsigned proxy_status = 0;  // the proxy's answer when it refused the tunnel (407: credentials)
};

// Resolves the first hop (the proxy, or the target), connects to the first address that accepts,
// sets the TCP options and, through a proxy, opens the tunnel to the target. Every step is bounded
// by `timing`. The stream's operations must run on its strand: call this from there.
async::awaitable<std::expected<void, OpenError>> open_tcp(boost::beast::tcp_stream& stream, const Target& target,
                                                          const std::optional<proxy::Proxy>& via, const Timing& timing);

}  // namespace velkari::support::net
