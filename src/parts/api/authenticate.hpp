// Agent authentication: proves the agent's identity and obtains the command-and-control link credentials.
#pragma once

#include <optional>
#include <string>

#include "parts/api/agent_api.hpp"
#include "parts/system_info/system_info.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::api {

struct ApiSocketCreds {
    std::string channel;
    std::string token;
};

// One attempt; credentials on success, nothing on every kind of failure.
support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud();

// The same with another configuration file, API and fact sources (tests).
support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(ApiSettings settings,
                                                                               system_info::FactSources sources);

}  // namespace velkari::parts::api
