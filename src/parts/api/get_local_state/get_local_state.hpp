// The device's routing table as reported to the cloud (`LocalState`), read from `ip --json route list`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/system_info/command.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::api {

struct LocalStateRouteEntry {
    std::string destination;
    std::optional<std::string> gateway;
    std::string device;
};

struct LocalState {
    std::vector<LocalStateRouteEntry> local_route_table;  // in the order ip printed the routes
};

// {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..},...]}, compact.
std::string to_json(const LocalState& state);

// Decodes ip's JSON array of routes (`dst` and `dev` mandatory strings, `gateway` optional).
std::expected<LocalState, std::string> parse_ip_routes(std::string_view json);

// The routing table from the outcome of `<ip> --json route list`: the command must have started,
// exited with status 0 and printed a JSON array of routes in UTF-8. The error says which failed.
std::expected<LocalState, std::string> local_state_from(
    const std::expected<system_info::CommandOutput, std::string>& run, std::string_view ip);

// Runs `<ip> --json route list` without blocking the caller's thread. The error describes why the
// table could not be read: the command could not start, failed, or printed something unexpected.
support::async::awaitable<std::expected<LocalState, std::string>> get_local_state(std::string ip);
// The same with the `ip` found on the search path. (An overload, not a default argument: g++ 12
// destroys a coroutine's class-type default argument wrongly inside the caller's co_await.)
inline support::async::awaitable<std::expected<LocalState, std::string>> get_local_state() {
    return get_local_state("ip");
}

}  // namespace velkari::parts::api
