// The command-control orchestrator: starts and coordinates the cloud-facing tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"
#include "support/async/watch.hpp"

namespace velkari::parts::cc {

inline constexpr std::chrono::seconds c2c_reconnect_time{4};
inline constexpr std::chrono::seconds program_state_period{5};

class CommandControl {
public:
    // Reads the configuration (a missing or malformed file ends the process).
    static CommandControl new_();

    // Starts the long-running tasks; yields a failure description or nothing on success.
    support::async::awaitable<std::optional<std::string>> initialize(SharedMode mode, SharedFlag program_logs_fresh);

private:
    channel_manager::SharedChannelManager channel_manager_;
};

// Every 4 s: authenticates and sets the connection mode; going online starts a cloud-link refresh.
support::async::awaitable<void> periodically_check_online_state(SharedMode mode);

// Every 5 s while online: reports the programs' states.
support::async::awaitable<void> send_program_state_to_cloud(SharedMode mode);

// Every 5 ms: keeps one program-logs run going while online; stops it on going autonomous and
// replaces it whenever `program_logs_fresh` is found false.
support::async::awaitable<void> send_program_logs(SharedMode mode, channel_manager::SharedChannelManager channel_manager,
                                                  SharedFlag program_logs_fresh);

// The supervisor with the run it starts given: a run ends when its shutdown signal turns true.
using ProgramLogsRun = std::function<support::async::awaitable<void>(channel_manager::SharedChannelManager,
                                                                     support::async::WatchReceiver<bool>)>;
support::async::awaitable<void> supervise_program_logs(SharedMode mode,
                                                       channel_manager::SharedChannelManager channel_manager,
                                                       SharedFlag program_logs_fresh, ProgramLogsRun run);

}  // namespace velkari::parts::cc
