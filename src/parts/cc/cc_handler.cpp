#include "parts/cc/cc_handler.hpp"

#include "build_settings.hpp"
#include "parts/api/link_url.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/messages.hpp"
#include "support/async/doorbell.hpp"
#include "support/async/spawn.hpp"
#include "support/async/survive.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

namespace asio = boost::asio;
using support::async::awaitable;
using support::async::sleep_for;
using support::async::survive;
using support::ws::Connection;

namespace {

// Rung by the open link whenever it has queued a frame, and by the reconnect task once a pause.
using FramesWaiting = std::shared_ptr<support::async::Doorbell>;

awaitable<void> reconnect_cycle(SharedMode mode, LinkSlot link, PingCount pings, FramesWaiting frames_waiting) {
    auto mode_lock = co_await mode->lock();
    if (*mode_lock == ConnectionMode::Autonomous) {
        mode_lock.unlock();
        co_await sleep_for(reconnect_pause);
        co_return;
    }
    auto link_lock = co_await link->lock();
    if (*link_lock) {
        // An open link is left to the reader and the keep-alive task: holding the locks through
        // the pause would let the reader take only one frame per pause. The ring wakes the reader
        // for frames that came while the mode was autonomous, which rang nobody awake.
        frames_waiting->ring();
        link_lock.unlock();
        mode_lock.unlock();
        co_await sleep_for(reconnect_pause);
        co_return;
    }
    log::info(log::targets::cc_handler, "Reconnecting");
    auto creds = co_await api::authenticate_to_cloud();
    if (!creds) {
        log::error(log::targets::cc_handler, "Cannot connect to API to open command and control link.");
    } else {
        log::info(log::targets::cc_handler, "Connecting to command and control channel {} at {}", creds->channel,
                  build::mq_endpoint);
        // Named first: g++ 12 destroys a closure built inside the co_await expression twice, which
        // took a reference of the doorbell per attempt and freed it under its owners.
        std::function<void()> on_event = [frames_waiting] { frames_waiting->ring(); };
        auto connection = co_await create_web_socket_client(*creds, std::move(on_event));
        if (!connection) {
            log::error(log::targets::cc_handler, "Could not create web socket connection: {}", connection.error());
        } else {
            log::info(log::targets::cc_handler, "Websocket connection created successfully");
            *link_lock = std::move(*connection);
            auto count = co_await pings->lock();
            *count = 0;
        }
    }
    // After an attempt the pause holds both locks: a new link gets its first ping a pause later.
    co_await sleep_for(reconnect_pause);
    link_lock.unlock();
    mode_lock.unlock();
}

awaitable<void> keep_alive_cycle(SharedMode mode, LinkSlot link, PingCount pings) {
    co_await sleep_for(keep_alive_period);
    auto mode_lock = co_await mode->lock();
    if (*mode_lock == ConnectionMode::Autonomous) co_return;
    auto link_lock = co_await link->lock();
    auto count = co_await pings->lock();
    if (*link_lock) {
        auto sent = co_await (*link_lock)->send_ping();
        if (sent) {
            if (*count < std::numeric_limits<std::uint16_t>::max()) ++*count;
            if (*count > max_unanswered_pings) {
                log::info(log::targets::cc_handler, "Maximum pings of {} lost", max_unanswered_pings);
                link_lock->reset();
            }
        } else {
            log::info(log::targets::cc_handler, "Could not send a ping: {}", sent.error());
            link_lock->reset();
        }
    }
    count.unlock();
    link_lock.unlock();
    mode_lock.unlock();
}

// Takes one frame under the mode and link locks, so that messages are handled one at a time, in
// arrival order, with the mode fixed and no ping sent meanwhile. Between two frames the locks are
// released: the keep-alive task and the other users of the mode get their turn.
awaitable<void> reader_cycle(Context context, LinkSlot link, PingCount pings, FramesWaiting frames_waiting) {
    co_await frames_waiting->wait();
    auto mode_lock = co_await context.mode->lock();
    // A frame left queued while autonomous is taken after the change back to online, on the
    // reconnect task's next ring.
    if (*mode_lock == ConnectionMode::Autonomous) co_return;
    auto link_lock = co_await link->lock();
    if (!*link_lock) co_return;
    auto frame = (*link_lock)->try_next_frame();
    if (!frame) co_return;
    // Rings while the reader was busy count as one: the next cycle must not wait for a new frame.
    if ((*link_lock)->has_frame()) frames_waiting->ring();
    // The stream's end or a failed read leave the connection in place; the next ping fails.
    if (frame->kind == support::ws::Frame::Kind::ended) co_return;
    {
        // A pong behind a backlog comes late, but the frames before it show the link working.
        auto count = co_await pings->lock();
        *count = 0;
    }
    if (frame->kind == support::ws::Frame::Kind::text)
        co_await pre_prepare_message_proc(std::move(frame->data), **link_lock, std::move(context));
    link_lock.unlock();
    mode_lock.unlock();
}

awaitable<void> keep_alive_task(SharedMode mode, LinkSlot link, PingCount pings) {
    for (;;)
        co_await survive(log::targets::cc_handler, "The keep-alive task failed a cycle", reconnect_pause,
                         keep_alive_cycle(mode, link, pings));
}

awaitable<void> reconnect_task(SharedMode mode, LinkSlot link, PingCount pings, FramesWaiting frames_waiting) {
    for (;;)
        co_await survive(log::targets::cc_handler, "The reconnect task failed a cycle", reconnect_pause,
                         reconnect_cycle(mode, link, pings, frames_waiting));
}

awaitable<void> reader_task(Context context, LinkSlot link, PingCount pings, FramesWaiting frames_waiting) {
    for (;;)
        co_await survive(log::targets::cc_handler, "The reader task failed a cycle", reconnect_pause,
                         reader_cycle(context, link, pings, frames_waiting));
}

}  // namespace

awaitable<std::expected<std::unique_ptr<Connection>, std::string>> create_web_socket_client(
    const api::ApiSocketCreds& creds, std::function<void()> on_event) {
    auto url = api::link_url(build::mq_endpoint, creds, api::random_segment());
    if (!url) co_return std::unexpected(url.error());
    support::ws::Options options;
    options.purpose = support::net::Purpose::link;
    options.on_event = std::move(on_event);
    auto connection = co_await support::ws::connect(std::move(*url), std::move(options));
    if (!connection) co_return std::unexpected(std::move(connection.error().message));
    co_return std::move(*connection);
}

awaitable<void> start_cirq_worker_loop(Context context) {
    auto ex = co_await asio::this_coro::executor;
    auto link = std::make_shared<support::async::Guarded<std::unique_ptr<Connection>>>();
    auto pings = std::make_shared<support::async::Guarded<std::uint16_t>>(std::uint16_t{0});
    auto frames_waiting = std::make_shared<support::async::Doorbell>();
    support::async::spawn(ex, keep_alive_task(context.mode, link, pings), "link keep-alive");
    support::async::spawn(ex, reconnect_task(context.mode, link, pings, frames_waiting), "link reconnect");
    support::async::spawn(ex, reader_task(context, link, pings, frames_waiting), "link reader");
}

awaitable<void> pre_prepare_message_proc(std::string text, Connection& connection, Context context) {
    auto envelope = MessageEnvelope::from_json(text);
    if (!envelope) {
        log::info(log::targets::cc_handler, "Unable to decode JSON");
        co_return;
    }
    auto payload = MessageEnvelope::decode_payload(*envelope);
    if (!payload) {
        log::info(log::targets::cc_handler, "Error: {}", payload.error());
        co_return;
    }
    co_await parse_and_switch_message(*payload, std::move(context));
    // The acknowledgement follows the handler whatever its outcome.
    if (!needs_acknowledgement(*payload)) co_return;
    auto sent = co_await connection.send_text(acknowledgement(envelope->message_id));
    if (sent) log::info(log::targets::cc_handler, "Sent ACK for message");
    else log::error(log::targets::cc_handler, "Failed to send ACK: {}", sent.error());
}

}  // namespace velkari::parts::cc
