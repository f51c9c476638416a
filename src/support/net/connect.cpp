#include "support/net/connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "support/async/receive_until.hpp"
#include "support/log/log.hpp"

namespace velkari::support::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using async::use_awaitable;
using async::use_tuple;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::expected<Target, std::string> parse_target(std::string_view url, Schemes schemes) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return std::unexpected(std::string("invalid URL"));
    const auto& u = *parsed;
    const auto plain = schemes == Schemes::http ? urls::scheme::http : urls::scheme::ws;
    const auto secure = schemes == Schemes::http ? urls::scheme::https : urls::scheme::wss;
    Target t;
    if (u.scheme_id() == secure) t.tls = true;
    else if (u.scheme_id() != plain) return std::unexpected(std::string("unsupported URL scheme"));
    if (!u.has_authority() || u.host_address().empty()) return std::unexpected(std::string("URL has no host"));
    t.host = u.host_address();
    // "host:" with nothing after the colon means the scheme's port, as browsers and curl read it.
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
    t.host_header = u.encoded_host_and_port();
    t.resource = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        t.resource += '?';
        t.resource += u.encoded_query();
    }
    return t;
}

bool is_address(std::string_view host) {
    error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

std::string authority(std::string_view host, std::string_view port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string text = v6 ? "[" + std::string(host) + "]" : std::string(host);
    text += ':';
    text += port;
    return text;
}

void Timing::arm(beast::tcp_stream& stream) const {
    if (deadline) stream.expires_at(*deadline);
    else if (inactivity) stream.expires_after(*inactivity);
    else stream.expires_never();
}

std::optional<Clock::time_point> Timing::limit() const {
    if (deadline) return deadline;
    if (inactivity) return Clock::now() + *inactivity;
    return std::nullopt;
}

std::string describe(std::string_view step, const error_code& ec, const Timing& timing) {
    if (ec == beast::error::timeout || timing.passed()) return std::string(step) + ": timed out";
    return std::string(step) + ": " + ec.message();
}

std::expected<std::optional<proxy::Proxy>, std::string> route(const Target& target) {
    return proxy::select(proxy::from_environment(), target.tls, target.host, target.port);
}

namespace {

using Results = tcp::resolver::results_type;
using Channel = asio::experimental::concurrent_channel<void(error_code, Results)>;

// A lookup under way, and the callers waiting for its answer.
struct SharedLookup {
    explicit SharedLookup(const asio::any_io_executor& ex) : resolver(ex) {}
    tcp::resolver resolver;
    std::vector<std::shared_ptr<Channel>> waiters;  // guarded by the table's mutex
};

// One lookup per host and port at a time. Asio's resolver runs lookups one after another on one
// thread, and one given up at its caller's deadline still runs to its end: behind a silent name
// server (10 s a lookup) every attempt of the link and the channels queued another, without bound.
// A caller that comes while a lookup of the same name is under way waits for its answer instead.
struct LookupTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SharedLookup>> under_way;
};
LookupTable& lookup_table() {
    static auto* table = new LookupTable;  // never destroyed: a lookup may still end during exit
    return *table;
}

// Joins the lookup of host and port under way, or starts one; the answer arrives in the channel.
std::pair<std::shared_ptr<SharedLookup>, std::shared_ptr<Channel>> join_lookup(const asio::any_io_executor& ex,
                                                                               const std::string& host,
                                                                               const std::string& port) {
    auto channel = std::make_shared<Channel>(ex, 1);
    auto& table = lookup_table();
    std::lock_guard lock(table.mutex);
    std::string key = host + '\n' + port;
    auto& lookup = table.under_way[key];
    if (!lookup) {
        lookup = std::make_shared<SharedLookup>(ex);
        lookup->resolver.async_resolve(host, port,
                                       [lookup = lookup, key = std::move(key)](error_code ec, const Results& results) {
                                           std::vector<std::shared_ptr<Channel>> waiters;
                                           {
                                               auto& t = lookup_table();
                                               std::lock_guard done(t.mutex);
                                               if (auto it = t.under_way.find(key);
                                                   it != t.under_way.end() && it->second == lookup)
                                                   t.under_way.erase(it);
                                               waiters.swap(lookup->waiters);
                                           }
                                           for (auto& waiter : waiters) waiter->try_send(ec, results);
                                       });
    }
    lookup->waiters.push_back(channel);
    return {lookup, channel};
}

// Stops waiting for a lookup's answer; the lookup itself runs on to its end.
void leave_lookup(const std::shared_ptr<SharedLookup>& lookup, const std::shared_ptr<Channel>& channel) {
    auto& table = lookup_table();
    std::lock_guard lock(table.mutex);
    std::erase(lookup->waiters, channel);
}

async::awaitable<std::expected<Results, std::string>> resolve_racing(std::string host, std::string port,
                                                                     std::optional<Clock::time_point> limit) {
    auto ex = co_await asio::this_coro::executor;
    auto [lookup, channel] = join_lookup(ex, host, port);
    error_code ec;
    Results results;
    if (!limit) {
        std::tie(ec, results) = co_await channel->async_receive(use_tuple);
    } else {
        auto received = co_await async::receive_until<Results>(*channel, *limit);
        if (!received) {
            leave_lookup(lookup, channel);
            log::debug(log::targets::net, "Gave up waiting for the name lookup of {}; lookups under way: {}", host,
                       lookups_under_way());
            co_return std::unexpected("resolve " + host + ": timed out");
        }
        std::tie(ec, results) = std::move(*received);
    }
    if (ec) co_return std::unexpected("resolve " + host + ": " + ec.message());
    if (results.empty()) co_return std::unexpected("resolve " + host + ": no addresses");
    co_return results;
}

template <class Value>
void set_option(int fd, int level, int name, Value value) {
    // Best effort: a kernel without one of them still connects, only without that protection.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::size_t lookups_under_way() {
    auto& table = lookup_table();
    std::lock_guard lock(table.mutex);
    return table.under_way.size();
}

async::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve(
    std::string host, std::string port, std::optional<Clock::time_point> limit) {
    auto race = resolve_racing(std::move(host), std::move(port), limit);
    co_return co_await async::on_own_strand(std::move(race));
}

void set_keepalive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, int{1});
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, int{30});
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, int{10});
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, int{3});
    // Also ends the wait for unacknowledged data; the same minute the probes take.
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, unsigned{60'000});
}

async::awaitable<std::expected<void, OpenError>> open_tcp(beast::tcp_stream& stream, const Target& target,
                                                          const std::optional<proxy::Proxy>& via,
                                                          const Timing& timing) {
    using Step = OpenError::Step;
    std::string host = via ? via->host : target.host;
    std::string port = via ? via->port : target.port;
    auto addresses = co_await resolve(std::move(host), std::move(port), timing.limit());
    if (!addresses) co_return std::unexpected(OpenError{Step::lookup, std::move(addresses.error())});
    timing.arm(stream);
    auto [ec, endpoint] = co_await stream.async_connect(*addresses, use_tuple);
    (void)endpoint;
    if (ec)
        co_return std::unexpected(OpenError{Step::connect, describe(via ? "connect to proxy" : "connect", ec, timing)});
    set_keepalive(stream.socket());
    if (!via) co_return std::expected<void, OpenError>{};
    timing.arm(stream);
    auto tunnel = co_await proxy::open_tunnel(stream, *via, target.host, target.port);
    if (!tunnel)
        co_return std::unexpected(OpenError{Step::tunnel, std::move(tunnel.error().message), tunnel.error().status});
    co_return std::expected<void, OpenError>{};
}

}  // namespace velkari::support::net
