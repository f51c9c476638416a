#include "parts/cc/program_state.hpp"

namespace velkari::parts::cc {

// The report needs the container engine's listing and the cloud's program list; it is
// assembled here once both clients are in place. Until then there is nothing to report.
support::async::awaitable<void> send_local_program_state_to_cloud() { co_return; }

support::async::awaitable<void> handle_request_program_overview_message() {
    co_await send_local_program_state_to_cloud();
}

}  // namespace velkari::parts::cc
