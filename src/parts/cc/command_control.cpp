/*
 * Starts the agent's long-running tasks and keeps the connection mode they share. The online check
 * authenticates on every tick and writes the outcome as the mode; the program state task skips its
 * sends while autonomous, and the log supervisor stops and starts its run as the mode or the
 * freshness flag changes. initialize sets the order: the channel manager is created and
 * initialised before the tasks that use it are spawned.
 */
#include "parts/cc/command_control.hpp"

#include "parts/api/authenticate.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/log_shipping.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/constants/constants.hpp"
#include "support/async/spawn.hpp"
#include "support/async/ticker.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

namespace asio = boost::asio;
using support::async::awaitable;
using support::async::Ticker;

namespace {

// One log run: the handle to join it and the sender that asks it to stop, which must belong to the
// same run. A filled slot means a run not yet joined, even if it has already ended.
struct ProgramLogsSlot {
    support::async::TaskHandle handle;
    support::async::WatchSender<bool> shutdown;
};

struct StopMessages {
    const char* signalled;
    const char* stopped;
};
constexpr StopMessages going_autonomous{"Sent shutdown signal to program logs task.",
                                        "Program logs task stopped gracefully."};
constexpr StopMessages refreshing{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of programs",
    "Program logs task stopped gracefully and will be restarted."};

// The slot must be filled, since it is dereferenced unchecked. It is emptied before the first
// suspension, so it reads as free even if the join reports a failure.
awaitable<void> stop_program_logs(std::optional<ProgramLogsSlot>& slot, const StopMessages& messages) {
    ProgramLogsSlot taken = std::move(*slot);
    slot.reset();
    // A run that ended by itself holds no receiver any more; there is no one to signal.
    if (taken.shutdown.receiver_count() > 0) {
        taken.shutdown.send(true);
        log::debug(log::targets::cc_handler, "{}", messages.signalled);
    }
    // Waiting here keeps two log runs from overlapping: the supervisor starts the next one only
    // after this returns.
    auto failure = co_await taken.handle.join();
    if (!failure) log::debug(log::targets::cc_handler, "{}", messages.stopped);
    else log::error(log::targets::cc_handler, "Program logs task failed to finish gracefully: {}", *failure);
}

}  // namespace

CommandControl CommandControl::new_() {
    (void)config::AgentConfig::new_();
    return CommandControl{};
}

awaitable<std::expected<void, std::string>> CommandControl::initialize(SharedMode mode, SharedFlag program_logs_fresh) {
    auto ex = co_await asio::this_coro::executor;
    log::info(log::targets::cc, "Parameter 'c2c_reconnect_time' set to {} seconds",
              constants::c2c_reconnect_time.count());
    Context context{std::move(mode), std::move(program_logs_fresh), nullptr, open_engine_};
    // This task's copy of the context still has a null channel manager, so the online check may
    // use the mode but must not touch the manager.
    support::async::spawn(ex, periodically_check_online_state(context), "online check");

    auto grants = channel_manager::ChannelApiClient::new_(config::AgentConfig::new_());
    context.channel_manager = std::make_shared<support::async::Guarded<channel_manager::ChannelManager>>(
        channel_manager::ChannelManager::new_(std::move(grants)));
    {
        // Initialised under its lock before any task that shares the manager starts.
        auto manager = co_await context.channel_manager->lock();
        // A failure here is only logged: the link, log and state tasks start all the same.
        auto initialized = co_await manager->initialize(context.program_logs_fresh);
        if (initialized) log::info(log::targets::cc, "Channel manager initialized successfully.");
        else log::error(log::targets::cc, "Failed to initialize channel manager: {}", initialized.error().diagnostic());
    }

    co_await start_cirq_worker_loop(context);
    support::async::spawn(ex, send_program_logs(context), "program logs supervisor");
    support::async::spawn(ex, send_program_state_to_cloud(context), "program state");
    co_return std::expected<void, std::string>{};
}

awaitable<void> periodically_check_online_state(Context context) {
    const SharedMode& mode = context.mode;
    auto ex = co_await asio::this_coro::executor;
    Ticker ticker(ex, constants::c2c_reconnect_time);
    for (;;) {
        co_await ticker.tick();
        auto creds = co_await api::authenticate_to_cloud();
        // Every kind of failed authentication switches to autonomous, not just a lost network. The
        // lock is held across the comparison and the write, so the logged transition matches the
        // change made.
        if (!creds) {
            auto current = co_await mode->lock();
            if (*current == ConnectionMode::Online)
                log::info(log::targets::cc_handler, "Transitioning from online mode to autonomous mode.");
            *current = ConnectionMode::Autonomous;
            continue;
        }
        const ConnectionMode previous = co_await mode->get();
        if (previous == ConnectionMode::Autonomous) {
            log::info(log::targets::cc_handler, "Transitioning from autonomous mode to online mode.");
            // Spawned rather than awaited, so the refresh does not delay the switch to online. It
            // runs once per transition: of two successes after a failure, only the first finds the
            // mode autonomous.
            support::async::spawn(ex, get_latest_wireguard_config(), "cloud-link refresh");
        }
        co_await mode->set(ConnectionMode::Online);
    }
}

awaitable<void> send_program_state_to_cloud(Context context) {
    Ticker ticker(co_await asio::this_coro::executor, program_state_period);
    for (;;) {
        co_await ticker.tick();
        // Works on a copy of the mode, so this loop does not hold the mode's lock while sending; a
        // change during a send takes effect at the next tick.
        const ConnectionMode current = co_await context.mode->get();
        if (current == ConnectionMode::Online) co_await send_local_program_state_to_cloud(context);
    }
}

awaitable<void> send_program_logs(Context context) {
    co_await supervise_program_logs(std::move(context), run_program_logs);
}

awaitable<void> supervise_program_logs(Context context, ProgramLogsRun run) {
    auto ex = co_await asio::this_coro::executor;
    const SharedMode& mode = context.mode;
    const SharedFlag& program_logs_fresh = context.program_logs_fresh;
    // A pass runs at start and whenever the mode or the flag has changed: between changes there is
    // nothing to do, so the supervisor sleeps instead of polling.
    auto changes = std::make_shared<support::async::Doorbell>();
    // Both watches are registered before the first pass reads the values, so a change made during
    // that pass rings the bell and is not missed.
    co_await mode->watch_changes(changes);
    co_await program_logs_fresh->watch_changes(changes);
    std::optional<ProgramLogsSlot> slot;
    // The first pass skips the wait, because a run may be due before anything has changed.
    for (bool first = true;; first = false) {
        if (!first) co_await changes->wait();
        const ConnectionMode current = co_await mode->get();
        // The flag is left alone here. Back online, the empty slot alone is enough to start a new
        // run.
        if (current == ConnectionMode::Autonomous) {
            if (slot) co_await stop_program_logs(slot, going_autonomous);
            continue;
        }
        const bool fresh = co_await program_logs_fresh->get();
        // A cleared flag asks for a restart: the old run is stopped here, and the empty slot then
        // leads into the start below.
        if (!fresh && slot) co_await stop_program_logs(slot, refreshing);
        if (!slot) {
            auto signal = support::async::make_watch(false);
            // Set before the run is spawned, so that a clear made while the run is going is not
            // overwritten. Should this write ring the bell, the extra pass finds the flag true and
            // the slot filled and does nothing.
            co_await program_logs_fresh->set(true);
            auto handle = support::async::spawn_joinable(ex, run(context, std::move(signal.second)));
            slot.emplace(ProgramLogsSlot{std::move(handle), std::move(signal.first)});
        }
    }
}

}  // namespace velkari::parts::cc
