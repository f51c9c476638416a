// The two values the running agent's tasks share beneath the orchestrator: whether the cloud is
// reachable, and whether log shipping still follows the current containers and channels.
#pragma once

#include <memory>

#include "support/async/fair_mutex.hpp"

namespace velkari::parts::state {

enum class ConnectionMode { Online, Autonomous };

using SharedMode = std::shared_ptr<support::async::Guarded<ConnectionMode>>;
// `program_logs_fresh`: false asks the program-logs supervisor to restart log shipping.
using SharedFlag = std::shared_ptr<support::async::Guarded<bool>>;

// Asks for log shipping to follow the containers and channels again (only the supervisor sets the
// flag back to true).
inline support::async::awaitable<void> refresh_log_shipping(SharedFlag program_logs_fresh) {
    if (program_logs_fresh) co_await program_logs_fresh->set(false);
}

}  // namespace velkari::parts::state
