// The command-control orchestrator: starts and coordinates the cloud-facing tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

class CommandControl {
public:
    // Reads the configuration (a missing or malformed file ends the process).
    static CommandControl new_();

    // Starts the long-running tasks; yields a failure description or nothing on success.
    support::async::awaitable<std::optional<std::string>> initialize(SharedMode mode, SharedFlag program_logs_fresh);
};

}  // namespace velkari::parts::cc
