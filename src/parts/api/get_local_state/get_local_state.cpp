/*
 * Reads the routing table by running the ip command and turns it into the JSON that is reported.
 * get_local_state runs the command, local_state_from judges how it ended, and parse_ip_routes
 * decodes what it printed; to_json writes the result out under the report's own key names.
 * Failures travel up as text, and one malformed route rejects the whole table, so a caller never
 * gets a partial one.
 */
#include "parts/api/get_local_state/get_local_state.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "parts/system_info/command.hpp"
#include "support/codec/utf8.hpp"

namespace velkari::parts::api {

namespace json = boost::json;

std::string to_json(const LocalState& state) {
    json::array routes;
    for (const auto& route : state.local_route_table) {
        json::object entry;
        entry["destination"] = route.destination;
        // A route without a gateway still gets the key, with an explicit null, so every entry has
        // the same three keys.
        entry["gateway"] = route.gateway ? json::value(*route.gateway) : json::value(nullptr);
        entry["device"] = route.device;
        routes.push_back(std::move(entry));
    }
    json::object root;
    root["localRouteTable"] = std::move(routes);
    return json::serialize(root);
}

std::expected<LocalState, std::string> parse_ip_routes(std::string_view text) {
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec) return std::unexpected("not JSON: " + ec.message());
    if (!parsed.is_array()) return std::unexpected("not a JSON array");
    LocalState state;
    // Counts from zero and serves only the error texts: a fault in the second element is reported
    // as route 1.
    std::size_t index = 0;
    for (const auto& element : parsed.get_array()) {
        const auto* route = element.if_object();
        if (!route) return std::unexpected(fmt::format("route {} is not an object", index));
        // Yields null both for a missing key and for a value that is not a string, so the two
        // cases share one error below.
        auto text_field = [&](const char* key) -> const json::string* {
            const json::value* v = route->if_contains(key);
            return v ? v->if_string() : nullptr;
        };
        const json::string* dst = text_field("dst");
        const json::string* dev = text_field("dev");
        if (!dst || !dev) return std::unexpected(fmt::format("route {} lacks dst or dev", index));
        LocalStateRouteEntry entry{std::string(*dst), std::nullopt, std::string(*dev)};
        // A missing key and a JSON null both leave the gateway empty; a number or an object fails
        // the parse.
        if (const json::value* gateway = route->if_contains("gateway"); gateway && !gateway->is_null()) {
            if (!gateway->is_string())
                return std::unexpected(fmt::format("route {} has a gateway that is not text", index));
            entry.gateway = std::string(gateway->get_string());
        }
        state.local_route_table.push_back(std::move(entry));
        ++index;
    }
    return state;
}

std::expected<LocalState, std::string> local_state_from(
    const std::expected<system_info::CommandOutput, std::string>& run, std::string_view ip) {
    if (!run) return std::unexpected(run.error());
    if (!run->succeeded()) {
        // The status is quoted only for a command that exited by itself. Status 1 with "x" and a
        // newline on stderr gives "ip exited with status 1: x".
        std::string reason = run->exited ? fmt::format("exited with status {}", run->status) : "was killed";
        std::string err = system_info::lossy_utf8(run->err);
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        return std::unexpected(fmt::format("{} {}: {}", ip, reason, err));
    }
    if (!support::codec::is_valid_utf8(run->out)) return std::unexpected(std::string(ip) + " printed invalid UTF-8");
    auto state = parse_ip_routes(run->out);
    if (!state) return std::unexpected("unexpected output of " + std::string(ip) + ": " + state.error());
    return state;
}

// The path is taken by value so that the coroutine frame owns it: it is read again for the error
// text after the suspension.
support::async::awaitable<std::expected<LocalState, std::string>> get_local_state(std::string ip) {
    std::vector<std::string> argv{ip, "--json", "route", "list"};
    auto run = co_await system_info::run_command_async(std::move(argv));
    co_return local_state_from(run, ip);
}

}  // namespace velkari::parts::api
