// The device's routing table as reported to the cloud (`LocalState`), read from `ip --json route list`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs `<ip> --json route list` without blocking the caller's thread. The error describes why the
// table could not be read: the command could not start, failed, or printed something unexpected.
support::async::awaitable<std::expected<LocalState, std::string>> get_local_state(std::string ip = "ip");

}  // namespace velkari::parts::api
