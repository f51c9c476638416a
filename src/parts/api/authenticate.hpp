// Agent authentication: proves the agent's identity and obtains the command-and-control link credentials.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// The body authenticate_to_cloud sends, for the identity of `config`, with the device facts read
// now. Ends the process where an attempt would (missing id or secret, unknown operating system,
// no machine identifier).
support::async::awaitable<std::string> authentication_body(config::AgentConfig config);

// The credentials of an `AuthorizeResponse` body, or why the body is not one.
std::expected<ApiSocketCreds, std::string> decode_authorize_response(std::string_view body);

}  // namespace velkari::parts::api
