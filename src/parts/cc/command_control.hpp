// The command-control orchestrator: starts and coordinates the cloud-facing tasks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"
#include "support/async/watch.hpp"

namespace velkari::parts::cc {

inline constexpr std::chrono::seconds program_state_period{5};

class CommandControl {
public:
    // Reads the configuration (a missing or malformed file ends the process).
    static CommandControl new_();

    // Starts the long-running tasks, which share the mode, the flag, the channel manager it creates
    // and the engine factory; yields success or the description of a failure.
    support::async::awaitable<std::expected<void, std::string>> initialize(SharedMode mode,
                                                                           SharedFlag program_logs_fresh);

private:
    EngineFactory open_engine_ = support::docker::Client::connect_with_local_defaults;
};

// Every 4 s: authenticates and sets the connection mode; going online starts a cloud-link refresh.
support::async::awaitable<void> periodically_check_online_state(Context context);

// Every 5 s while online: reports the programs' states.
support::async::awaitable<void> send_program_state_to_cloud(Context context);

// Keeps one program-logs run going while online; stops it on going autonomous and replaces it
// whenever `program_logs_fresh` is found false. It wakes when either value changes.
support::async::awaitable<void> send_program_logs(Context context);

// The supervisor with the run it starts given: a run ends when its shutdown signal turns true, or
// by itself with the description of a failure.
using ProgramLogsRun =
    std::function<support::async::awaitable<std::expected<void, std::string>>(Context,
                                                                              support::async::WatchReceiver<bool>)>;
support::async::awaitable<void> supervise_program_logs(Context context, ProgramLogsRun run);

}  // namespace velkari::parts::cc
