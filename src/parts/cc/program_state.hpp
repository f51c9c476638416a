// Program state and overview reporting: tells the cloud the state of each of its programs' containers.
#pragma once

#include <boost/json/array.hpp>

#include <expected>
#include <string>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// The `programs` entries for the cloud's list, in its order: each program's container state and
// creation time, or "not-deployed" and null when the device has no container named after it.
boost::json::array program_overview(const std::vector<api::DeviceProgram>& programs,
                                    const deploy::ContainerMap& containers);

// Sends one report; the error is "Could not send local program state to API" after a refusal
// (logged with QRV-E10011) or the transport error (not logged).
support::async::awaitable<std::expected<void, std::string>> push_local_programs_state_to_cloud(
    boost::json::array programs, api::ApiSettings settings);

// Builds the overview of the cloud's programs and, when there are any, sends it.
support::async::awaitable<void> send_local_program_state_to_cloud(Context context);

// Handler of "request:program-overview": one report, returning when it has been sent or has failed.
support::async::awaitable<void> handle_request_program_overview_message(Context context);

}  // namespace velkari::parts::cc
