// Forward proxies for outgoing connections: which proxy, if any, serves a URL (the HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY variables, read the way curl reads them) and the CONNECT tunnel through it.
// Credentials from a proxy URL only ever go into the tunnel request: no error text carries them.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/asio.hpp"

namespace velkari::support::proxy {

// The variables' values; empty when unset.
struct Settings {
    std::string https_proxy;  // for https and wss
    std::string http_proxy;   // for http and ws
    std::string no_proxy;
};

// Reads the variables now, so a change applies to the next connection. The lower-case name wins
// when both are set; an empty value counts as unset.
Settings from_environment();

struct Proxy {
    std::string host;           // for resolution (IPv6 without brackets)
    std::string port;
    std::string authorization;  // the Proxy-Authorization value; empty without credentials
};

// Whether the NO_PROXY list exempts a connection to host:port. Entries are separated by commas or
// white space: `*` (everything), a host name matching itself and its subdomains (a leading dot is
// ignored), an IP address or CIDR range; each may end in `:port` ([...]:port for IPv6) to apply to
// that port only. `host` is as in the URL, IPv6 without brackets.
bool bypassed(std::string_view no_proxy, std::string_view host, std::string_view port);

// The proxy for a connection to host:port over a secure (https, wss) or plain (http, ws) scheme;
// nothing for a direct connection. A proxy URL is http://[user[:password]@]host[:port] (the scheme
// may be left out; the port defaults to 1080). The error never quotes the URL.
std::expected<std::optional<Proxy>, std::string> select(const Settings& settings, bool secure, std::string_view host,
                                                        std::string_view port);

// The texts of a proxy URL that must never be shown: its user information as written and
// percent-decoded, and the password alone, both ways. Read from the text as it is, so that the
// credentials of a URL the parser refuses are found too.
std::vector<std::string> credential_texts(std::string_view url);

// Why the tunnel was not opened; `status` is the proxy's answer when it refused the tunnel (407:
// it wants credentials), 0 when the exchange itself failed.
struct TunnelError {
    std::string message;
    unsigned status = 0;
};

// Asks the proxy on the other end of `stream` for a tunnel to host:port. The caller arms the
// stream's expiry, which bounds the whole exchange. On success the stream carries the tunnel.
async::awaitable<std::expected<void, TunnelError>> open_tunnel(boost::beast::tcp_stream& stream, const Proxy& proxy,
                                                               std::string host, std::string port);

}  // namespace velkari::support::proxy
