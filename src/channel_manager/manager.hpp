// The channel manager: one WebSocket per log channel the cloud has granted. It opens the granted
// channels, picks up new grants every 5 s, keeps the open ones alive with pings and drops those
// that stop answering, reads what the cloud sends back, and sends log records to a program's channel.
//
// Locks, always in this order: a manager lock (the shared handle's, or the refresh task's own),
// the channel map, one channel; `program_logs_fresh` only after the map has been released.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel_manager/api.hpp"
#include "channel_manager/sockets.hpp"
#include "parts/program_logs/log_positions.hpp"
#include "parts/state/state.hpp"
#include "support/async/doorbell.hpp"
#include "support/async/fair_mutex.hpp"

namespace velkari::channel_manager {

inline constexpr std::string_view program_log_channel_type = "program-log-channel";
inline constexpr std::string_view program_log_channel_prefix = "program-log-channel-";

using parts::state::SharedFlag;

struct ChannelProviderErr {
    enum class Kind {
        WebSocketConnErr,
        UnknownWebSocketTypeReturned,
        CannotSendMsgErr,
        NoChannelFound,
        NoGrants,
        TimeoutErr,
        NoAcknowledgmentErr,
        SocketErr,
    };
    Kind kind;
    std::string text;

    // "WebSocket connection failed: {text}" and so on.
    std::string display() const;
    // The variant name and the text quoted: WebSocketConnErr("...").
    std::string diagnostic() const;
};

template <class T = void>
using ChannelResult = std::expected<T, ChannelProviderErr>;

class ChannelManager {
public:
    // A manager without a grant source: it never obtains grants.
    ChannelManager() = default;
    // `positions_dir` is where the programs' log positions live.
    static ChannelManager new_(std::shared_ptr<ChannelApiProvider> provider);
    static ChannelManager new_(std::shared_ptr<ChannelApiProvider> provider, std::filesystem::path positions_dir);

    // Opens the granted channels and starts the refresh, keep-alive and reading tasks. The tasks
    // start whatever the outcome, so that a device that boots offline picks its channels up later.
    support::async::awaitable<ChannelResult<>> initialize(SharedFlag program_logs_fresh);
    // Opens the granted channels that are not open yet, in grant order, up to the first failure.
    support::async::awaitable<ChannelResult<>> update_managed_channels(SharedFlag program_logs_fresh);
    // Opens one granted channel (replacing one of the same name) and asks for fresh log shipping.
    support::async::awaitable<ChannelResult<>> add_managed_channel(ChannelGrant grant, SharedFlag program_logs_fresh);

    // {"payload": base64 of {"body": message, "createdAt": nanoseconds since the epoch or null}}.
    static boost::json::value create_payload(std::string_view message, std::string_view timestamp);
    // The same record as the text of a Text frame.
    static std::string record_text(std::string_view message, std::string_view timestamp);

    // Sends one record to the program's channel.
    support::async::awaitable<ChannelResult<>> send_program_log(std::string program_id, std::string message,
                                                                std::string timestamp);
    // Sends ready records to the program's channel, in chunks of 100 with 10 ms between chunks.
    support::async::awaitable<ChannelResult<>> send_program_batch_logs(std::string program_id,
                                                                       std::vector<std::string> records);
    // The same, also telling how many records were written before a failure (all of them on success).
    support::async::awaitable<std::pair<std::size_t, ChannelResult<>>> write_program_batch(
        std::string program_id, std::vector<std::string> records);

    // Whether a channel of that name is open.
    support::async::awaitable<bool> has_channel(std::string channel_name);

    const std::filesystem::path& positions_dir() const { return positions_dir_; }

    std::shared_ptr<ChannelApiProvider> api_provider;
    SharedChannelMap managed_channels = std::make_shared<support::async::Guarded<ChannelMap>>();

private:
    std::filesystem::path positions_dir_ = parts::program_logs::default_positions_dir;
    // Rung by every open channel when a frame arrives, so the reading task sleeps while all is quiet.
    std::shared_ptr<support::async::Doorbell> frames_waiting_ = std::make_shared<support::async::Doorbell>();
};

using SharedChannelManager = std::shared_ptr<support::async::Guarded<ChannelManager>>;

// Sends one line ("<RFC 3339 timestamp> <message>") to the program's channel, if one is open, then
// pauses as a batch does. The deployment pipeline's "Deployed" line goes this way.
support::async::awaitable<ChannelResult<>> send_log(std::string program_id, std::string line,
                                                    SharedChannelManager channel_manager);

// The three long-running tasks; `initialize` starts them.
support::async::awaitable<void> handle_channels(SharedChannelManager manager, SharedFlag program_logs_fresh);
support::async::awaitable<void> handle_keep_alives(SharedChannelMap channels, std::filesystem::path positions_dir);
support::async::awaitable<void> handle_message_processing(SharedChannelMap channels,
                                                          std::filesystem::path positions_dir,
                                                          std::shared_ptr<support::async::Doorbell> frames_waiting);

}  // namespace velkari::channel_manager
