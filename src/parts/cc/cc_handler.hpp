// The command-and-control link: one WebSocket to the cloud's message queue, opened with the
// credentials of authentication, kept alive with pings and read one frame at a time; and
// the per-frame message procedure that decodes, dispatches and acknowledges.
//
// A link that delivers frames is alive: every frame read resets the count of unanswered pings,
// since a pong queued behind a backlog of messages is only read after them. The reader sleeps
// until the link has queued a frame and takes the frames one by one, each under the mode and link
// locks, without pausing between them; the reconnect task holds those locks through its pause only
// after an attempt to connect, never while a link is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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

// Builds the link URL (api::link_url, a new segment each time) and opens the connection; `on_event` is called
// whenever the connection has queued a frame.
support::async::awaitable<std::expected<std::unique_ptr<support::ws::Connection>, std::string>>
create_web_socket_client(const api::ApiSocketCreds& creds, std::function<void()> on_event);

// Creates the link slot and the ping count and starts the keep-alive, reconnect and
// reader tasks; returns at once.
support::async::awaitable<void> start_cirq_worker_loop(Context context);

// Handles one text frame: decode, dispatch, and acknowledge on `connection` when due.
support::async::awaitable<void> pre_prepare_message_proc(std::string text, support::ws::Connection& connection,
                                                         Context context);

}  // namespace velkari::parts::cc
