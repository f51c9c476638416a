// Agent authentication: proves the agent's identity and obtains the command-and-control link credentials.
#pragma once

#include <optional>
#include <string>

#include "support/async/asio.hpp"

namespace velkari::parts::api {

struct ApiSocketCreds {
    std::string channel;
    std::string token;
};

// One attempt; credentials on success, nothing on every kind of failure.
support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud();

}  // namespace velkari::parts::api
