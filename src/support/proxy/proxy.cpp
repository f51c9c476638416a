/*
 * Decides whether a connection goes through a forward proxy and opens the tunnel when it does.
 * Settings are read from the environment and passed to select, which first rules out direct
 * connections through bypassed and then turns the proxy URL into a Proxy. open_tunnel takes that
 * Proxy and a stream already connected to it, and exchanges one CONNECT request and answer.
 * credential_texts stands apart: it scans the raw URL text without the parser. Nothing is cached
 * between calls.
 */
#include "support/proxy/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "support/codec/base64.hpp"
#include "support/net/connect.hpp"

namespace velkari::support::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using async::use_tuple;
using boost::system::error_code;

std::string variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        // An empty lower-case variable does not hide the upper-case one: the loop moves on to the
        // next name.
        if (value && *value) return value;
    }
    return {};
}

std::string lower_case(std::string_view s) {
    std::string out(s);
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which a plain char above 127 may have.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool all_digits(std::string_view s) {
    // Stricter than std::stoul, which would accept a sign or leading blanks.
    return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<asio::ip::address> ip_address(std::string_view text) {
    error_code ec;
    // The error_code overload makes text that is no address an ordinary empty result; host names
    // pass through here routinely, and the other overload would throw.
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// Whether `address` lies in the range `entry` (an address with an optional /prefix).
bool in_range(const asio::ip::address& address, std::string_view entry) {
    std::optional<unsigned> prefix;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        auto bits = entry.substr(slash + 1);
        // Three digits are enough for 128 and keep std::stoul from overflowing.
        if (!all_digits(bits) || bits.size() > 3) return false;
        prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
        entry = entry.substr(0, slash);
    }
    auto network = ip_address(entry);
    // IPv4 and IPv6 never match each other, so below this line both addresses have the same width.
    if (!network || network->is_v4() != address.is_v4()) return false;
    if (!prefix) return *network == address;
    auto bytes = [](const asio::ip::address& a) {
        std::array<unsigned char, 16> out{};
        if (a.is_v4()) std::ranges::copy(a.to_v4().to_bytes(), out.begin());
        else std::ranges::copy(a.to_v6().to_bytes(), out.begin());
        return out;
    };
    const unsigned width = address.is_v4() ? 32 : 128;
    if (*prefix > width) return false;
    auto a = bytes(address), n = bytes(*network);
    for (unsigned bit = 0; bit < *prefix; ++bit) {
        unsigned mask = 0x80u >> (bit % 8);
        if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
    }
    return true;
}

// Expects `host` as bypassed prepares it: lower case, without brackets or trailing dots, with
// host_ip set if it is an address.
bool entry_matches(std::string_view entry, const std::string& host, const std::optional<asio::ip::address>& host_ip,
                   std::string_view port) {
    if (entry == "*") return true;
    // Split off the port: "[v6]:port", "name:port", "v4:port"; a bare IPv6 address keeps its colons.
    std::string_view name = entry;
    std::string_view entry_port;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = name.substr(close + 1);
        // In "[::1]:8080" the bracket closes at index 4, leaving "::1" as the name and ":8080" as
        // the rest.
        name = name.substr(1, close - 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            entry_port = rest.substr(1);
        }
    } else if (auto colon = name.rfind(':'); colon != std::string_view::npos && name.find(':') == colon) {
        // Reached only with exactly one colon, so "example.com:8443" is split and "fd00::1" stays
        // whole.
        entry_port = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    // Ports are compared as text, and an entry without one, or ending in a bare colon, applies to
    // every port.
    if (!entry_port.empty() && entry_port != port) return false;
    // An address is only compared with addresses and ranges; a name entry fails to parse there and
    // does not match.
    if (host_ip) return in_range(*host_ip, name);

    while (name.starts_with('.')) name.remove_prefix(1);
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return false;
    auto wanted = lower_case(name);
    if (host == wanted) return true;
    // The dot before the suffix marks a label boundary: "example.com" covers "api.example.com" but
    // not "notexample.com". The size test comes first so that the index cannot wrap.
    return host.size() > wanted.size() && host.ends_with(wanted) && host[host.size() - wanted.size() - 1] == '.';
}

}  // namespace

Settings from_environment() {
    return Settings{variable("https_proxy", "HTTPS_PROXY"), variable("http_proxy", "HTTP_PROXY"),
                    variable("no_proxy", "NO_PROXY")};
}

bool bypassed(std::string_view no_proxy, std::string_view host, std::string_view port) {
    std::string bare = lower_case(host);
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    while (bare.ends_with('.')) bare.pop_back();
    // Parsed once here, since it is the same for each entry of the list.
    const auto host_ip = ip_address(bare);
    std::size_t at = 0;
    while (at < no_proxy.size()) {
        auto end = no_proxy.find_first_of(", \t\r\n", at);
        if (end == std::string_view::npos) end = no_proxy.size();
        auto entry = no_proxy.substr(at, end - at);
        // Steps over one separator. In "a, b" the comma and the blank leave an empty entry between
        // them, which the next test skips; after the last entry `at` passes the end and the loop
        // stops.
        at = end + 1;
        if (!entry.empty() && entry_matches(entry, bare, host_ip, port)) return true;
    }
    return false;
}

std::expected<std::optional<Proxy>, std::string> select(const Settings& settings, bool secure, std::string_view host,
                                                        std::string_view port) {
    const std::string& url = secure ? settings.https_proxy : settings.http_proxy;
    // A fixed label for error texts, used even if the lower-case variable supplied the value, as
    // Settings does not record which one did.
    const char* name = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
    // Comes before parsing, so a malformed proxy URL is no error for a connection that would not
    // use it.
    if (url.empty() || bypassed(settings.no_proxy, host, port)) return std::optional<Proxy>{};

    // A value such as "proxy.example:3128" has no scheme, and the parser needs one to find the
    // host and port.
    std::string full = url.find("://") == std::string::npos ? "http://" + url : url;
    auto parsed = boost::urls::parse_absolute_uri(full);
    if (!parsed) return std::unexpected(std::string(name) + ": invalid proxy URL");
    if (parsed->scheme_id() != boost::urls::scheme::http)
        return std::unexpected(std::string(name) + ": only http:// proxies are supported");
    if (!parsed->has_authority() || parsed->host_address().empty())
        return std::unexpected(std::string(name) + ": proxy URL without host");
    Proxy proxy;
    proxy.host = parsed->host_address();
    proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "1080";
    if (parsed->has_userinfo()) {
        // user() and password() return decoded text, so "a%40b:c" is encoded as "a@b:c". The colon
        // is added even without a password because Basic credentials require it.
        std::string credentials = parsed->user();
        credentials += ':';
        if (parsed->has_password()) credentials += parsed->password();
        proxy.authorization = "Basic " + codec::base64_encode(credentials);
    }
    return std::optional<Proxy>(std::move(proxy));
}

namespace {

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only with two hex digits after the percent sign, so "100%" and "%4"
        // stay as written and std::stoi below always gets valid input.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> credential_texts(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // The last '@' ends the user information, so a password containing a raw one stays whole:
    // "u:p@ss@host" yields "u:p@ss".
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    const std::string_view userinfo = authority.substr(0, at);
    // Without escapes both forms are equal, so the list may hold duplicates, and an empty password
    // adds empty strings.
    std::vector<std::string> texts = {std::string(userinfo), percent_decoded(userinfo)};
    // The first colon separates user from password; later ones belong to the password.
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        texts.emplace_back(userinfo.substr(colon + 1));
        texts.push_back(percent_decoded(userinfo.substr(colon + 1)));
    }
    return texts;
}

// Host and port are taken by value and live in the coroutine, while `stream` and `proxy` are
// references that must outlive the await.
async::awaitable<std::expected<void, TunnelError>> open_tunnel(beast::tcp_stream& stream, const Proxy& proxy,
                                                               std::string host, std::string port) {
    // Errors built here leave status at 0, which tells a broken exchange from a refusal by the
    // proxy.
    auto describe = [](const error_code& ec) {
        if (ec == beast::error::timeout) return TunnelError{"proxy tunnel: timed out"};
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
            return TunnelError{"proxy tunnel: the proxy closed the connection"};
        return TunnelError{"proxy tunnel: " + ec.message()};
    };
    const std::string authority = net::authority(host, port);
    bhttp::request<bhttp::empty_body> request(bhttp::verb::connect, authority, 11);
    request.set(bhttp::field::host, authority);
    if (!proxy.authorization.empty()) request.set(bhttp::field::proxy_authorization, proxy.authorization);
    auto [write_ec, written] = co_await bhttp::async_write(stream, request, use_tuple);
    (void)written;
    if (write_ec) co_return std::unexpected(describe(write_ec));

    // The answer's head only: a 2xx to CONNECT has no body, and whatever follows it belongs to the
    // origin, which says nothing before we do; bytes left in the buffer would be lost to the caller.
    beast::flat_buffer buffer(16 * 1024);
    bhttp::response_parser<bhttp::empty_body> parser;
    // Makes the parser treat the message as complete after the header, whatever body length the
    // answer announces.
    parser.skip(true);
    parser.header_limit(16 * 1024);
    auto [read_ec, read] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)read;
    if (read_ec) co_return std::unexpected(describe(read_ec));
    const auto& answer = parser.get();
    // Integer division accepts 200 to 299; a 407 gives 4 and is returned with its status, so the
    // caller can tell that credentials are wanted.
    if (answer.result_int() / 100 != 2)
        co_return std::unexpected(TunnelError{"proxy refused the tunnel: " + std::to_string(answer.result_int()) + " " +
                                                  std::string(answer.reason()),
                                              answer.result_int()});
    // The buffer dies with this coroutine, so extra bytes already read could not reach the caller;
    // failing here avoids a tunnel that starts with a gap.
    if (buffer.size() != 0) co_return std::unexpected(TunnelError{"proxy tunnel: unexpected data after the answer"});
    co_return std::expected<void, TunnelError>{};
}

}  // namespace velkari::support::proxy
