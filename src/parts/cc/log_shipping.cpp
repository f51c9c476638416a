#include "parts/cc/log_shipping.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "parts/api/agent_api.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/program_logs/log_positions.hpp"
#include "support/async/spawn.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/codec/utf8.hpp"
#include "support/docker/client.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace docker = support::docker;
using channel_manager::ChannelManager;
using channel_manager::SharedChannelManager;
using program_logs::LogPositions;
using support::async::awaitable;
using support::async::sleep_for;
using support::async::WatchReceiver;

namespace {

constexpr auto backtrack_wait = 6s;
constexpr auto batch_window = 1s;
constexpr auto batch_pause = 500ms;
constexpr std::size_t batch_limit = 100;
constexpr auto burst_store_interval = 5s;
// Between attempts to get a log stream when no stored position brings its own 6 s wait: an engine
// that is down must not turn the follower into a busy loop.
constexpr auto stream_retry_pause = 1s;

std::string channel_name_of(std::string_view program_id) {
    return std::string(channel_manager::program_log_channel_prefix) + std::string(program_id);
}

// The stored position in whole seconds (truncated); 0 when the text is not a decimal integer.
std::int64_t stored_seconds(std::string_view stored) {
    std::int64_t micros = 0;
    if (!stored.empty() && stored.front() == '+') stored.remove_prefix(1);
    auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), micros);
    if (ec != std::errc{} || end != stored.data() + stored.size()) micros = 0;
    return micros / 1'000'000;
}

std::string_view without_line_break(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

awaitable<bool> signal_changed(WatchReceiver<bool> shutdown) {
    const bool changed = co_await shutdown.changed();
    co_return changed;
}

// A log stream also ends when the engine stops or restarts, and the engine (or the container's
// restart policy) may start the container again: after the end, wait until it runs again.
constexpr auto rerun_check_period = 5s;

awaitable<docker::ContainerInspect> wait_until_running_again(docker::Client& client, std::string program_id) {
    for (;;) {
        co_await sleep_for(rerun_check_period);
        auto inspected = co_await client.inspect_container(program_id);
        if (inspected && inspected->running) co_return std::move(*inspected);
    }
}

// Between attempts to start shipping when the containers or the cloud's program list could not be had.
constexpr auto start_retry_pause = 10s;

// Waits out the pause; true when the shutdown signal changed (or its sender went) first.
awaitable<bool> shut_down_within(WatchReceiver<bool> shutdown, std::chrono::steady_clock::duration pause) {
    auto ex = co_await asio::this_coro::executor;
    auto sleep = asio::co_spawn(ex, sleep_for(pause), asio::deferred);
    auto watch = asio::co_spawn(ex, signal_changed(std::move(shutdown)), asio::deferred);
    auto [order, sleep_error, watch_error, changed] =
        co_await asio::experimental::make_parallel_group(std::move(sleep), std::move(watch))
            .async_wait(asio::experimental::wait_for_one(), support::async::use_awaitable);
    (void)sleep_error;
    (void)watch_error;
    (void)changed;
    co_return order[0] == 1;
}

}  // namespace

awaitable<std::expected<void, std::string>> run_program_logs(Context context, WatchReceiver<bool> shutdown) {
    log::info(log::targets::program_logs,
              "Starting fetching and sending program logs for any active program channels.");
    auto client = context.open_engine();
    if (!client)
        co_return std::unexpected(fmt::format("Failed to connect to Docker: {}", docker::to_string(client.error())));
    deploy::DockerManager docker_manager(std::move(*client));
    // A run that gave up here would leave shipping off until the next deployment, start or mode
    // switch, however soon the engine or the cloud answered again: it tries again after a pause.
    std::optional<deploy::ContainerMap> containers;
    std::optional<std::vector<api::DeviceProgram>> programs;
    for (;;) {
        auto listed = co_await docker_manager.list_containers();
        if (!listed) {
            log::error(log::targets::program_logs, "Could not list the containers, so didn't start program logging: {}",
                       docker::to_string(listed.error()));
        } else {
            const auto agent_api = api::AgentApi::new_();
            programs = co_await agent_api.get_device_programs();
            if (programs) {
                containers = std::move(*listed);
                break;
            }
            log::error(log::targets::program_logs, "Could not get remote state, so didn't start program logging.");
        }
        auto pause = shut_down_within(shutdown, start_retry_pause);
        if (co_await support::async::on_own_strand(std::move(pause))) {
            log::info(log::targets::program_logs, "Stopped fetching and sending program logs.");
            co_return std::expected<void, std::string>{};
        }
    }
    std::filesystem::path positions_dir;
    {
        auto manager = co_await context.channel_manager->lock();
        positions_dir = manager->positions_dir();
    }
    auto ex = co_await asio::this_coro::executor;
    for (const auto& program : *programs) {
        if (!containers->contains(program.id)) continue;
        support::async::spawn(ex, start_program_logs(program.id, context, shutdown, positions_dir),
                              "program log follower");
    }
    for (;;) {
        const bool changed = co_await shutdown.changed();
        if (!changed) break;
        if (shutdown.borrow()) {
            log::debug(log::targets::program_logs, "Shutdown signal received for program logs, exiting.");
            break;
        }
    }
    log::info(log::targets::program_logs, "Stopped fetching and sending program logs.");
    co_return std::expected<void, std::string>{};
}

awaitable<void> start_program_logs(std::string program_id, Context context, WatchReceiver<bool> shutdown,
                                   std::filesystem::path positions_dir) {
    auto ex = co_await asio::this_coro::executor;
    // Whichever ends first wins; the other is cancelled (an unsent batch is dropped).
    auto follow = asio::co_spawn(ex, tail_logs(program_id, context, positions_dir), asio::deferred);
    auto watch = asio::co_spawn(ex, signal_changed(shutdown), asio::deferred);
    auto [order, follow_error, watch_error, changed] =
        co_await asio::experimental::make_parallel_group(std::move(follow), std::move(watch))
            .async_wait(asio::experimental::wait_for_one(), support::async::use_awaitable);
    (void)watch_error;
    if (order[0] == 0) {
        if (follow_error) support::async::log_task_exception("program log follower", follow_error);
        co_return;
    }
    if (changed && shutdown.borrow())
        log::debug(log::targets::program_logs, "Cancellation signal received for program logs.");
}

// g++ 12 at -O2 inlines the allocation of this coroutine's frame (Asio's frame operator new, down to
// aligned_alloc) but not its release through the frame's own operator delete, and then reports the
// two as mismatched: they are Asio's matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> tail_logs(std::string program_id, Context context, std::filesystem::path positions_dir) {
    auto client = context.open_engine();
    if (!client) {
        log::error(log::targets::program_logs, "Failed to connect to Docker: {}", docker::to_string(client.error()));
        co_return;
    }
    auto inspected = co_await client->inspect_container(program_id);
    if (!inspected || !inspected->running) co_return;

    ShippedPosition shipped;
    // A follower cancelled by the shutdown signal still stores how far it got.
    struct StoreAtEnd {
        const std::string& program_id;
        ShippedPosition& shipped;
        const std::filesystem::path& dir;
        ~StoreAtEnd() {
            try {
                store_shipped_position(program_id, shipped, dir);
            } catch (...) {
            }
        }
    } store_at_end{program_id, shipped, positions_dir};

    for (;;) {
        store_shipped_position(program_id, shipped, positions_dir);
        auto record = LogPositions::load(program_id, positions_dir).value_or(LogPositions::new_());
        const std::optional<std::string> stored = record.get_timestamp(program_id);
        std::int64_t since = 0;
        if (stored) {
            const std::int64_t seconds = stored_seconds(*stored);
            log::debug(log::targets::program_logs,
                       "Backtracking logs for program_id: {} with the position timestamp: {}", program_id, seconds);
            co_await sleep_for(backtrack_wait);
            since = seconds - 60;
        }
        docker::LogsOptions options;
        options.follow = true;
        options.since = since;
        options.timestamps = true;
        options.tty = inspected->tty;
        auto stream = co_await client->logs(program_id, options);
        if (!stream) {
            log::debug(log::targets::program_logs, "Error fetching logs: {}", docker::to_string(stream.error()));
            if (!stored) co_await sleep_for(stream_retry_pause);
            continue;
        }

        LogBatch batch;
        auto last_send = std::chrono::steady_clock::now();
        auto send = [&]() -> awaitable<void> {
            LogBatch sending = std::move(batch);
            batch.clear();
            co_await send_batch_logs(program_id, std::move(sending), context.channel_manager, positions_dir, shipped);
            last_send = std::chrono::steady_clock::now();
        };
        for (;;) {
            // The timer only sends a waiting batch or stores a position: with neither the follower
            // sleeps until the engine has something, instead of waking every second.
            std::optional<std::chrono::steady_clock::duration> window;
            if (!batch.empty() || !shipped.unstored.empty()) window = batch_window;
            auto event = co_await stream->next(window);
            if (!event) {
                log::debug(log::targets::program_logs, "Error fetching logs: {}", docker::to_string(event.error()));
                break;  // the batch is dropped; resume from the stored position
            }
            if (event->type == docker::LogStream::Event::Type::end) {
                // The container has stopped: what is batched leaves when the timer would have fired,
                // and nothing more comes until it runs again; then it is followed afresh from the
                // stored position, so the lines of its new run are shipped too.
                co_await sleep_for(batch_window);
                if (!batch.empty()) co_await send();
                store_shipped_position(program_id, shipped, positions_dir);
                auto again = co_await wait_until_running_again(*client, program_id);
                inspected = std::move(again);
                break;
            }
            if (event->type == docker::LogStream::Event::Type::timeout) {
                if (!batch.empty()) co_await send();
                store_shipped_position(program_id, shipped, positions_dir);
                continue;
            }
            auto& chunk = event->chunk;
            if (chunk.kind != docker::StreamKind::stdout_ && chunk.kind != docker::StreamKind::stderr_) continue;
            std::string text = support::codec::is_valid_utf8(chunk.bytes) ? std::move(chunk.bytes)
                                                                          : support::codec::to_utf8_lossy(chunk.bytes);
            const auto space = text.find(' ');
            if (space == std::string::npos) continue;
            std::string_view timestamp = std::string_view(text).substr(0, space);
            std::string_view message = std::string_view(text).substr(space + 1);
            if (stored && !LogPositions::is_log_after_last_timestamp(timestamp, *stored)) continue;
            if (!support::codec::parse_rfc3339(timestamp)) continue;
            log::debug(log::targets::program_logs, "Sent for batching: {}", without_line_break(text));
            batch.records.push_back(ChannelManager::record_text(message, timestamp));
            batch.timestamps.emplace_back(timestamp);
            if (batch.size() >= batch_limit || std::chrono::steady_clock::now() - last_send >= batch_window)
                co_await send();
        }
        if (!stored) co_await sleep_for(stream_retry_pause);
    }
}
#pragma GCC diagnostic pop

void store_shipped_position(std::string_view program_id, ShippedPosition& shipped,
                            const std::filesystem::path& positions_dir) {
    if (shipped.unstored.empty()) return;
    auto record = LogPositions::load(program_id, positions_dir).value_or(LogPositions::new_());
    if (!record.refresh_tailing) record.advance(program_id, shipped.unstored, positions_dir);
    shipped.unstored.clear();
    shipped.stored_at = std::chrono::steady_clock::now();
}

awaitable<std::size_t> send_batch_logs(std::string program_id, LogBatch batch, SharedChannelManager channel_manager,
                                       std::filesystem::path positions_dir, ShippedPosition& shipped) {
    auto manager = co_await channel_manager->lock();
    const bool open = co_await manager->has_channel(channel_name_of(program_id));
    if (!open) co_return 0;
    auto [written, outcome] = co_await manager->write_program_batch(program_id, std::move(batch.records));
    if (!outcome)
        log::debug(log::targets::program_logs, "Failed to send batch logs for program_id: {}, Error: {}", program_id,
                   outcome.error().diagnostic());
    if (written > 0) {
        // Only lines that reached the channel move the position, and not while the channel owes
        // answers to pings (its lines may be lost; the next follower sends them again).
        shipped.unstored = std::move(batch.timestamps[written - 1]);
        const auto now = std::chrono::steady_clock::now();
        if (written < batch_limit || shipped.stored_at == std::chrono::steady_clock::time_point{} ||
            now - shipped.stored_at >= burst_store_interval)
            store_shipped_position(program_id, shipped, positions_dir);
    }
    manager.unlock();
    co_await sleep_for(batch_pause);
    co_return written;
}

}  // namespace velkari::parts::cc
