#include "channel_manager/manager.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "support/async/spawn.hpp"
#include "support/async/survive.hpp"
#include "support/async/ticker.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/codec/text.hpp"
#include "support/codec/utf8.hpp"
#include "support/log/log.hpp"

namespace velkari::channel_manager {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using parts::program_logs::LogPositions;
using support::async::awaitable;
using support::async::sleep_for;
using support::async::survive;
using support::codec::debug_quoted;

namespace {

constexpr auto refresh_period = 5s;
constexpr auto keep_alive_pause = 3s;
constexpr auto unanswered_pause = 2s;
constexpr auto reading_pause = 5ms;
constexpr auto task_failure_pause = 1s;
constexpr std::size_t chunk_size = 100;
constexpr auto chunk_pause = 10ms;
// After a single line as after a batch of log shipping: the channel is shared with the followers.
constexpr auto sent_line_pause = 500ms;
constexpr std::uint16_t max_pings_in_flight = 2;

std::unexpected<ChannelProviderErr> fail(ChannelProviderErr::Kind kind, std::string text) {
    return std::unexpected(ChannelProviderErr{kind, std::move(text)});
}

// A program's position file after a frame or a missing answer on its channel.
void set_refresh_tailing(const std::string& program_id, bool value, const std::filesystem::path& dir) {
    auto record = LogPositions::load(program_id, dir).value_or(LogPositions::new_());
    record.refresh_tailing = value;
    if (auto saved = record.save(program_id, dir); !saved)
        log::debug(log::targets::channel_manager, "Error saving log positions for program {}: {}", program_id,
                   saved.error());
}

}  // namespace

std::string ChannelProviderErr::display() const {
    switch (kind) {
        case Kind::WebSocketConnErr: return fmt::format("WebSocket connection failed: {}", text);
        case Kind::UnknownWebSocketTypeReturned: return fmt::format("Unknown type of web socket returned: {}", text);
        case Kind::CannotSendMsgErr: return fmt::format("Cannot send message: {}", text);
        case Kind::NoChannelFound: return fmt::format("No channel found for the given parameter: {}", text);
        case Kind::NoGrants: return fmt::format("No channel grants: {}", text);
        case Kind::TimeoutErr: return fmt::format("Timeout error: {}", text);
        case Kind::NoAcknowledgmentErr: return fmt::format("No ack received error: {}", text);
        case Kind::SocketErr: return fmt::format("Socket error: {}", text);
    }
    return text;
}

std::string ChannelProviderErr::diagnostic() const {
    static constexpr const char* names[] = {
        "WebSocketConnErr", "UnknownWebSocketTypeReturned", "CannotSendMsgErr", "NoChannelFound", "NoGrants",
        "TimeoutErr",       "NoAcknowledgmentErr",          "SocketErr"};
    return fmt::format("{}({})", names[static_cast<int>(kind)], debug_quoted(text));
}

ChannelManager ChannelManager::new_(std::shared_ptr<ChannelApiProvider> provider) {
    ChannelManager manager;
    manager.api_provider = std::move(provider);
    return manager;
}

ChannelManager ChannelManager::new_(std::shared_ptr<ChannelApiProvider> provider, std::filesystem::path positions_dir) {
    ChannelManager manager = new_(std::move(provider));
    manager.positions_dir_ = std::move(positions_dir);
    return manager;
}

awaitable<ChannelResult<>> ChannelManager::add_managed_channel(ChannelGrant grant, SharedFlag program_logs_fresh) {
    auto map = co_await managed_channels->lock();
    if (grant.channel_type.type != program_log_channel_type)
        co_return fail(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type);
    support::ws::Options options;
    options.purpose = support::net::Purpose::channels;
    options.on_event = [bell = frames_waiting_] { bell->ring(); };
    std::string url = grant.url;
    auto connection = co_await support::ws::connect(std::move(url), std::move(options));
    if (!connection) co_return fail(ChannelProviderErr::Kind::WebSocketConnErr, connection.error().message);
    Socket socket{std::move(*connection), grant.channel_type.program_id, 0};
    // A channel already open under this name is replaced; dropping it closes its connection.
    (*map)[grant.channel_name] = std::make_shared<support::async::Guarded<Socket>>(std::move(socket));
    map.unlock();
    co_await parts::state::refresh_log_shipping(program_logs_fresh);
    co_return ChannelResult<>{};
}

awaitable<ChannelResult<>> ChannelManager::initialize(SharedFlag program_logs_fresh) {
    std::optional<std::vector<ChannelGrant>> grants;
    if (api_provider) grants = co_await api_provider->get_channel_grants();
    ChannelResult<> outcome;
    if (!grants) {
        outcome = fail(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
    } else {
        for (auto& grant : *grants) {
            outcome = co_await add_managed_channel(std::move(grant), program_logs_fresh);
            if (!outcome) break;
        }
    }
    // The tasks start whatever the outcome: the refresh task retries every 5 s, so a device that
    // could not reach the cloud at start-up still opens its channels once it can.
    auto ex = co_await asio::this_coro::executor;
    support::async::spawn(ex, handle_keep_alives(managed_channels, positions_dir_), "channel keep-alive");
    auto own_copy = std::make_shared<support::async::Guarded<ChannelManager>>(*this);
    support::async::spawn(ex, handle_channels(std::move(own_copy), program_logs_fresh), "channel refresh");
    support::async::spawn(ex, handle_message_processing(managed_channels, positions_dir_, frames_waiting_),
                          "channel reading");
    co_return outcome;
}

awaitable<ChannelResult<>> ChannelManager::update_managed_channels(SharedFlag program_logs_fresh) {
    std::optional<std::vector<ChannelGrant>> grants;
    if (api_provider) grants = co_await api_provider->get_channel_grants();
    if (!grants) co_return fail(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
    for (auto& grant : *grants) {
        const bool open = co_await has_channel(grant.channel_name);
        if (open) continue;
        log::info(log::targets::channel_manager, "New channel with name {} discovered. Adding to managed list.",
                  grant.channel_name);
        auto added = co_await add_managed_channel(std::move(grant), program_logs_fresh);
        if (!added) co_return added;
    }
    co_return ChannelResult<>{};
}

awaitable<bool> ChannelManager::has_channel(std::string channel_name) {
    auto map = co_await managed_channels->lock();
    co_return map->contains(channel_name);
}

awaitable<ChannelResult<>> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                            std::string timestamp) {
    auto map = co_await managed_channels->lock();
    const ChannelMap snapshot = *map;
    bool found = false;
    std::optional<std::string> write_error;
    for (const auto& [name, socket] : snapshot) {
        auto channel = co_await socket->lock();
        if (channel->program_id != program_id) continue;
        found = true;
        std::string record = record_text(message, timestamp);
        auto sent = co_await channel->stream->send_text(std::move(record));
        if (!sent) write_error = sent.error();
        log::debug(log::targets::channel_manager, "sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
        break;
    }
    map.unlock();
    // A record that was not written leaves the program's position alone: the line is still owed.
    if (!found) co_return fail(ChannelProviderErr::Kind::NoChannelFound, program_id);
    if (write_error) co_return fail(ChannelProviderErr::Kind::CannotSendMsgErr, *write_error);
    co_return ChannelResult<>{};
}

awaitable<ChannelResult<>> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                   std::vector<std::string> records) {
    auto [written, outcome] = co_await write_program_batch(std::move(program_id), std::move(records));
    (void)written;
    co_return outcome;
}

awaitable<std::pair<std::size_t, ChannelResult<>>> ChannelManager::write_program_batch(
    std::string program_id, std::vector<std::string> records) {
    std::vector<std::string> names;
    {
        auto map = co_await managed_channels->lock();
        for (const auto& entry : *map) names.push_back(entry.first);
    }
    std::size_t written = 0;
    for (const auto& name : names) {
        SharedSocket socket;
        {
            auto map = co_await managed_channels->lock();
            if (auto it = map->find(name); it != map->end()) socket = it->second;
        }
        if (!socket) continue;
        auto channel = co_await socket->lock();
        if (channel->program_id != program_id) continue;
        std::optional<std::string> write_error;
        for (std::size_t start = 0; start < records.size() && !write_error; start += chunk_size) {
            if (start > 0) co_await sleep_for(chunk_pause);
            const std::size_t end = std::min(records.size(), start + chunk_size);
            // A chunk leaves in one gathered write: when it fails, none of its records counts as written.
            std::vector<std::string> chunk(std::make_move_iterator(records.begin() + start),
                                           std::make_move_iterator(records.begin() + end));
            auto sent = co_await channel->stream->send_texts(std::move(chunk));
            if (sent) written += end - start;
            else write_error = sent.error();
        }
        log::debug(log::targets::channel_manager, "Sent {} logs for batching.", records.size());
        if (write_error)
            co_return std::pair{written,
                                ChannelResult<>(fail(ChannelProviderErr::Kind::CannotSendMsgErr, *write_error))};
        co_return std::pair{written, ChannelResult<>{}};
    }
    co_return std::pair{written, ChannelResult<>(fail(ChannelProviderErr::Kind::NoChannelFound, program_id))};
}

namespace {

awaitable<void> refresh_pass(SharedChannelManager manager, SharedFlag program_logs_fresh) {
    auto own = co_await manager->lock();
    auto updated = co_await own->update_managed_channels(program_logs_fresh);
    if (!updated)
        log::debug(log::targets::channel_manager, "Failed to update managed channels: {}", updated.error().display());
}

awaitable<void> keep_alive_pass(SharedChannelMap channels, std::filesystem::path positions_dir) {
    log::debug(log::targets::channel_manager, "Pinging program channels.");
    co_await sleep_for(keep_alive_pause);
    auto map = co_await channels->lock();
    if (log::enabled(log::Level::debug, log::targets::channel_manager)) {
        std::vector<std::pair<std::string, std::uint16_t>> rows;
        for (const auto& [name, socket] : *map) {
            auto channel = co_await socket->lock();
            rows.emplace_back(name, channel->pings_in_flight);
        }
        log::debug(log::targets::channel_manager, "\n{}", render_channel_table(rows));
    }
    std::vector<std::string> removed;
    for (const auto& [name, socket] : *map) {
        auto channel = co_await socket->lock();
        if (channel->pings_in_flight > max_pings_in_flight) {
            log::debug(log::targets::channel_manager, "Channel '{}' failed to respond after {} pings. Removing it.",
                       name, channel->pings_in_flight);
            removed.push_back(name);
            continue;
        }
        auto sent = co_await channel->stream->send_ping();
        if (!sent) {
            removed.push_back(name);
            continue;
        }
        if (channel->pings_in_flight == 0) {
            channel->pings_in_flight = 1;
            continue;
        }
        // The cloud has missed a ping: freeze the program's position until it answers again.
        set_refresh_tailing(channel->program_id, true, positions_dir);
        log::debug(log::targets::channel_manager, "Instructed to re-position the logs for program_id {}",
                   channel->program_id);
        co_await sleep_for(unanswered_pause);
        ++channel->pings_in_flight;
    }
    for (const auto& name : removed) map->erase(name);
}

// Takes at most one frame from each channel; tells whether a channel still has one waiting.
awaitable<bool> reading_pass(SharedChannelMap channels, std::filesystem::path positions_dir) {
    bool more = false;
    auto map = co_await channels->lock();
    for (const auto& [name, socket] : *map) {
        auto channel = co_await socket->lock();
        auto frame = channel->stream->try_next_frame();
        more = more || channel->stream->has_frame();
        if (!frame) continue;
        using Kind = support::ws::Frame::Kind;
        // The end of the stream or a read error is not a frame; the keep-alive pass notices it.
        if (frame->kind == Kind::ended && frame->data != support::ws::closed_by_peer) continue;
        channel->pings_in_flight = 0;
        switch (frame->kind) {
            case Kind::text: set_refresh_tailing(channel->program_id, false, positions_dir); break;
            case Kind::pong: break;
            default:
                log::debug(log::targets::channel_manager, "Unsupported message type received on channel {}.", name);
                break;
        }
    }
    co_return more;
}

// Every 5 ms each channel gives at most one waiting frame. While no channel has anything the task
// sleeps until one rings, instead of waking 200 times a second. The rings of the frames a pass is
// about to take are forgotten first, so the pongs of one keep-alive pass cost one pass, not three.
awaitable<void> reading_cycle(SharedChannelMap channels, std::filesystem::path positions_dir,
                              std::shared_ptr<support::async::Doorbell> frames_waiting) {
    co_await sleep_for(reading_pause);
    frames_waiting->clear();
    const bool more = co_await reading_pass(channels, positions_dir);
    if (!more) co_await frames_waiting->wait();
}

}  // namespace

awaitable<void> handle_channels(SharedChannelManager manager, SharedFlag program_logs_fresh) {
    support::async::Ticker ticker(co_await asio::this_coro::executor, refresh_period);
    for (;;) {
        co_await ticker.tick();
        co_await survive(log::targets::channel_manager, "The channel refresh task failed a pass", task_failure_pause,
                         refresh_pass(manager, program_logs_fresh));
    }
}

awaitable<void> handle_keep_alives(SharedChannelMap channels, std::filesystem::path positions_dir) {
    for (;;)
        co_await survive(log::targets::channel_manager, "The channel keep-alive task failed a pass", task_failure_pause,
                         keep_alive_pass(channels, positions_dir));
}

awaitable<void> handle_message_processing(SharedChannelMap channels, std::filesystem::path positions_dir,
                                          std::shared_ptr<support::async::Doorbell> frames_waiting) {
    for (;;)
        co_await survive(log::targets::channel_manager, "The channel reading task failed a pass", task_failure_pause,
                         reading_cycle(channels, positions_dir, frames_waiting));
}

awaitable<ChannelResult<>> send_log(std::string program_id, std::string line, SharedChannelManager channel_manager) {
    auto manager = co_await channel_manager->lock();
    const bool open = co_await manager->has_channel(std::string(program_log_channel_prefix) + program_id);
    if (!open) co_return ChannelResult<>{};
    const auto space = line.find(' ');
    if (space == std::string::npos) co_return ChannelResult<>{};
    std::string timestamp = line.substr(0, space);
    std::string message = line.substr(space + 1);
    auto sent = co_await manager->send_program_log(program_id, std::move(message), std::move(timestamp));
    if (!sent) {
        log::debug(log::targets::program_logs, "Failed to send log: {} to channel: {}, Error: {}", line, program_id,
                   sent.error().diagnostic());
        co_return sent;
    }
    co_await sleep_for(sent_line_pause);
    co_return ChannelResult<>{};
}

}  // namespace velkari::channel_manager
