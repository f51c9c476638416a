// Program state and overview reporting: tells the cloud the state of each of its programs' containers.
#pragma once

#include "support/async/asio.hpp"

namespace velkari::parts::cc {

inline constexpr const char* program_state_target = "velkari::parts::cc::program_state";

// Builds the overview of the cloud's programs and, when there are any, sends it.
support::async::awaitable<void> send_local_program_state_to_cloud();

// Handler of "request:program-overview": one report, returning when it has been sent or has failed.
support::async::awaitable<void> handle_request_program_overview_message();

}  // namespace velkari::parts::cc
