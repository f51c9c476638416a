// The way to the cloud: the names of its endpoints, and the proxy that carries the connections.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "check/checks.hpp"
#include "check/common.hpp"

namespace velkari::check {

namespace {

namespace asio = boost::asio;
namespace net = support::net;
namespace proxy = support::proxy;
using support::async::use_awaitable;

// The cloud's two endpoints, the API first; the message queue is left out where it is the same
// server as the API.
struct CloudEndpoint {
    std::string label;
    net::Target target;
};
std::expected<std::vector<CloudEndpoint>, std::string> cloud_endpoints(const Settings& s) {
    auto api = net::parse_target(s.api_base_url, net::Schemes::http);
    if (!api) return std::unexpected("the API URL " + s.api_base_url + ": " + api.error());
    auto mq = net::parse_target(s.mq_endpoint, net::Schemes::ws);
    if (!mq) return std::unexpected("the message-queue URL " + s.mq_endpoint + ": " + mq.error());
    if (api->host == mq->host && api->port == mq->port && api->tls == mq->tls)
        return std::vector<CloudEndpoint>{{"api and message queue", *api}};
    return std::vector<CloudEndpoint>{{"api", *api}, {"message queue", *mq}};
}

struct Lookup {
    std::string text;
    bool failed = false;
};

awaitable<Lookup> look_up(CloudEndpoint c, proxy::Settings proxies, Deadline deadline) {
    const net::Target& e = c.target;
    if (net::is_address(e.host)) co_return Lookup{fmt::format("{} {} (an address)", c.label, e.host), false};
    auto addresses = co_await resolve(e.host, e.port, deadline);
    if (addresses) co_return Lookup{fmt::format("{} {}: {}", c.label, e.host, join(*addresses, ", ")), false};
    auto via = proxy::select(proxies, e.tls, e.host, e.port);
    if (via && *via)
        co_return Lookup{fmt::format("{} {}: not resolved here ({}); the proxy resolves it", c.label, e.host,
                                     addresses.error()),
                         false};
    co_return Lookup{fmt::format("{} {}: {}", c.label, e.host, addresses.error()), true};
}

// Both lookups side by side, so that a stalled resolver does not take the second one's time too.
// On a strand of its own: the group's operations complete on the runtime's threads.
awaitable<std::vector<Lookup>> look_up_both(CloudEndpoint first, CloudEndpoint second, proxy::Settings proxies,
                                            Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, a, e2, b] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(ex, look_up(std::move(first), proxies, deadline), asio::deferred),
                                     asio::co_spawn(ex, look_up(std::move(second), proxies, deadline), asio::deferred))
                                     .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    (void)order;
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    co_return std::vector<Lookup>{std::move(a), std::move(b)};
}

}  // namespace

awaitable<Outcome> check_name_lookup(Settings s) {
    const std::string name = "name-lookup";
    auto endpoints = cloud_endpoints(s);
    if (!endpoints) co_return fail(name, endpoints.error(), "rebuild the agent with valid cloud URLs");
    const auto proxies = proxy::from_environment();
    const Deadline deadline = deadline_of(s);
    std::vector<Lookup> found;
    if (endpoints->size() == 1) {
        found.push_back(co_await look_up((*endpoints)[0], proxies, deadline));
    } else {
        auto both = look_up_both((*endpoints)[0], (*endpoints)[1], proxies, deadline);
        found = co_await support::async::on_own_strand(std::move(both));
    }
    std::vector<std::string> texts;
    bool failed = false;
    for (auto& l : found) {
        texts.push_back(l.text);
        failed = failed || l.failed;
    }
    if (failed)
        co_return fail(name, join(texts, "; "),
                       "check the device's name servers (/etc/resolv.conf, or the DHCP server that hands them out) "
                       "and that they answer");
    co_return ok(name, join(texts, "; "));
}

awaitable<Outcome> check_proxy(Settings s) {
    const std::string name = "proxy";
    auto endpoints = cloud_endpoints(s);
    if (!endpoints) co_return fail(name, endpoints.error(), "rebuild the agent with valid cloud URLs");
    const auto proxies = proxy::from_environment();
    const Deadline deadline = deadline_of(s);
    std::vector<std::string> texts;
    std::optional<std::string> hint;
    for (const auto& c : *endpoints) {
        const net::Target& e = c.target;
        const std::string where = net::authority(e.host, e.port);
        const std::string variable = e.tls ? "HTTPS_PROXY" : "HTTP_PROXY";
        const std::string& value = e.tls ? proxies.https_proxy : proxies.http_proxy;
        auto chosen = proxy::select(proxies, e.tls, e.host, e.port);
        if (!chosen) {
            texts.push_back(fmt::format("{} {}: {}", c.label, where, chosen.error()));
            hint = "correct " + variable +
                   " (http://[user[:password]@]host[:port]) where the agent's environment is "
                   "set (/etc/default/quorvel-agent)";
            continue;
        }
        if (!*chosen) {
            texts.push_back(fmt::format("{} {}: direct ({})", c.label, where,
                                        value.empty() ? "no " + variable : std::string("exempt by NO_PROXY")));
            continue;
        }
        const proxy::Proxy& via = **chosen;
        const std::string through = fmt::format("{} {}: proxy {}:{} from {}{}", c.label, where, via.host, via.port,
                                                variable, via.authorization.empty() ? "" : " with credentials");
        auto tunnel = co_await try_tunnel(via, e, deadline);
        if (tunnel) {
            texts.push_back(through + ", tunnel opened");
            continue;
        }
        texts.push_back(through + ": " + tunnel.error().message);
        const unsigned refused = tunnel.error().proxy_status;
        if (refused == 407)
            hint = "give the proxy's user and password in " + variable +
                   " (http://user:password@host:port, "
                   "percent-encoded)";
        else if (refused != 0)
            hint = fmt::format("have the proxy allow CONNECT to {} (its access rules and allowed ports), or exempt "
                               "the cloud with NO_PROXY if the device may reach it directly",
                               where);
        else hint = "start the proxy or correct " + variable + "; check that the device reaches the proxy's address";
    }
    if (hint) co_return fail(name, join(texts, "; "), *hint);
    co_return ok(name, join(texts, "; "));
}

}  // namespace velkari::check
