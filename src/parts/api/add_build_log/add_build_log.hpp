// Build reporting: progress lines for a deployment's build record, and closing the build.
// Each operation builds its own client and configuration snapshot.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "parts/api/agent_api.hpp"

namespace velkari::parts::api {

// Failure only when the request could not be sent or its body could not be encoded; a refusal by
// the cloud is logged and counts as success.
using BuildReport = std::expected<void, std::string>;

// Adds "[Agent] <message>" to the build's log, typed "error" or "info"; after an accepted error
// line the build is closed as failed.
awaitable<BuildReport> add_log_to_build_deployment(std::string build_id, std::string message, bool is_error,
                                                   ApiSettings settings);
awaitable<BuildReport> mark_build_deployment_as_failed(std::string build_id, ApiSettings settings);
awaitable<BuildReport> mark_build_deployment_as_completed(std::string build_id, ApiSettings settings);

// With the running agent's settings. Plain functions rather than default arguments: g++ 12
// miscompiles a default argument's temporary inside the caller's co_await expression.
inline awaitable<BuildReport> add_log_to_build_deployment(std::string build_id, std::string message, bool is_error) {
    return add_log_to_build_deployment(std::move(build_id), std::move(message), is_error, ApiSettings{});
}
inline awaitable<BuildReport> mark_build_deployment_as_failed(std::string build_id) {
    return mark_build_deployment_as_failed(std::move(build_id), ApiSettings{});
}
inline awaitable<BuildReport> mark_build_deployment_as_completed(std::string build_id) {
    return mark_build_deployment_as_completed(std::move(build_id), ApiSettings{});
}

}  // namespace velkari::parts::api
