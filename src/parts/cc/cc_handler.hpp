// The command-and-control link: one WebSocket to the cloud's message queue, opened with the
// credentials of authentication, kept alive with pings and read one frame at a time; and
// the per-frame message procedure that decodes, dispatches and acknowledges.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "parts/api/authenticate.hpp"
#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"
#include "support/ws/client.hpp"

namespace velkari::parts::cc {

// The slot of the open link, empty when there is none; emptying it closes the socket.
using LinkSlot = std::shared_ptr<support::async::Guarded<std::unique_ptr<support::ws::Connection>>>;
// Pings sent on the current link since the last pong was read.
using PingCount = std::shared_ptr<support::async::Guarded<std::uint16_t>>;

inline constexpr std::chrono::seconds reconnect_pause{2};
inline constexpr std::chrono::seconds keep_alive_period{2};
inline constexpr std::uint16_t max_unanswered_pings = 3;
inline constexpr std::chrono::milliseconds reader_pause{100};
inline constexpr std::chrono::milliseconds frame_wait{50};
inline constexpr std::size_t segment_length = 10;

// A fresh subscription segment: 10 characters from A-Z, a-z, 0-9.
std::string random_segment();

// endpoint/channel/segment with the query pairs subscriptionType=Key_Shared,
// receiverQueueSize=50 and token, form-urlencoded in that order. The error never holds the token.
std::expected<std::string, std::string> link_url(std::string_view endpoint, const api::ApiSocketCreds& creds,
                                                 std::string_view segment);

// Builds the link URL (a new segment each time) and opens the connection.
support::async::awaitable<std::expected<std::unique_ptr<support::ws::Connection>, std::string>>
create_web_socket_client(const api::ApiSocketCreds& creds);

// Creates the link slot and the ping count and starts the keep-alive, reconnect and
// reader tasks; returns at once.
support::async::awaitable<void> start_cirq_worker_loop(Context context);

// Handles one text frame: decode, dispatch, and acknowledge on `connection` when due.
support::async::awaitable<void> pre_prepare_message_proc(std::string text, support::ws::Connection& connection,
                                                         Context context);

}  // namespace velkari::parts::cc
