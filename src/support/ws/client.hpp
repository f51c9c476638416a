// WebSocket client over TCP (ws://) and TLS (wss://). Beast stays inside client.cpp.
//
// One reader coroutine per connection always keeps a read pending, so the peer's pings
// are answered and pongs are observed; it hands text, binary and pong events to a bounded
// queue that callers drain with next_frame(). Dropping the connection closes the socket
// at once, without a close handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async/asio.hpp"
#include "support/net/usage.hpp"

namespace velkari::support::ws {

using async::awaitable;

struct Options {
    // Bounds resolution, connection, TLS and the opening handshake together.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // A send that has not completed in this time closes the connection and fails.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
    // A longer incoming message fails the connection instead of growing the buffer.
    std::size_t max_message_size = std::size_t(4) << 20;
    // Events held for the caller; when full, the reader stops reading until there is room.
    std::size_t queue_frames = 8;
    // Called on the connection's strand whenever an event has been queued, so that a caller
    // watching many connections can sleep until one of them has something (no polling).
    std::function<void()> on_event;
    // What the connection's bytes on the wire count as in the agent's data use; nothing when unset.
    std::optional<net::Purpose> purpose;
};

// The `data` of an `ended` event when the peer sent a Close frame.
inline constexpr std::string_view closed_by_peer = "closed by the peer";

struct Frame {
    enum class Kind {
        text,
        binary,
        pong,
        ping,   // the peer's ping (already answered); dropped rather than waited for when the queue is full
        ended,  // the stream ended or a read failed; `data` holds the reason; nothing follows
    };
    Kind kind = Kind::ended;
    std::string data;
};

class Connection {
public:
    struct Impl;
    explicit Connection(std::shared_ptr<Impl> impl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next event, waiting at most `within`; nothing when none came in time.
    // An event is never lost to the time-out: it stays queued for the next call.
    awaitable<std::optional<Frame>> next_frame(std::chrono::milliseconds within);
    // The next event if one is queued now, without waiting.
    std::optional<Frame> try_next_frame();
    // Whether an event is queued now.
    bool has_frame() const;

    // Sends one text message; the error is a description of the failure. A send is never
    // interrupted by the caller's cancellation (half a frame would spoil the stream); it is bounded
    // by the write time-out instead.
    awaitable<std::expected<void, std::string>> send_text(std::string text);
    // Sends the texts as consecutive text messages, in order, taking the write lock once and
    // gathering the frames into as few writes as possible. On failure none of them counts as
    // delivered (some may have reached the peer).
    awaitable<std::expected<void, std::string>> send_texts(std::vector<std::string> texts);
    // Sends a Ping frame with an empty payload.
    awaitable<std::expected<void, std::string>> send_ping();

private:
    std::shared_ptr<Impl> impl_;
};

// Connections whose state is still held (open, or closing until their last operation ends): a
// figure for tests that no closed connection lingers.
std::size_t open_connections();

// Why a connection did not open. The message never contains the URL's query (it may hold a token);
// `http_status` is the server's answer when it declined the upgrade (401 or 403: it refused the
// URL's credentials), 0 otherwise.
struct ConnectError {
    std::string message;
    unsigned http_status = 0;
};

// Opens a connection to a ws:// or wss:// URL: every resolved address is tried in turn;
// wss verifies the server against the system trust store, with SNI and host-name checks.
// The opening handshake carries no extra headers and no subprotocol.
awaitable<std::expected<std::unique_ptr<Connection>, ConnectError>> connect(std::string url, Options options);
// With the default options. An overload, not a default argument: g++ 12 frees a default
// argument's temporary wrongly inside the caller's co_await expression.
inline awaitable<std::expected<std::unique_ptr<Connection>, ConnectError>> connect(std::string url) {
    return connect(std::move(url), Options{});
}

}  // namespace velkari::support::ws
