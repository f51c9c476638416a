// A container's log stream and how it ends.
//
// Two sides share the stream's state: the reader, a coroutine on the connection's strand that reads
// the answer and puts what it parsed into a channel two items deep, and the consumer's LogStream,
// which takes the items out. The connection belongs to the state. Its socket is closed by whichever
// side ends first; the state, and with it the connection, goes with the last of its owners.
// - The reader meets the end of the stream, a failed read or a bad frame: it sends a last item (the
//   end, or the error after the lines read before it) and closes the socket. It leaves the channel
//   open: in this Boost, closing a channel drops the items still buffered in it, which would lose the
//   last lines of a stream and turn its error into a plain end. The consumer takes what is queued,
//   then the last item; every later next() gives the end.
// - The consumer drops its LogStream: the channel is closed, so that every later send fails at
//   once; then cancelled, which wakes a reader waiting for room (in Boost 1.81 a close completes
//   only the waits to receive); and a close of the socket is posted to the strand, which ends a
//   pending read. The reader sees the failed send or the closed channel, stops and closes the socket
//   itself: a reader that waited for room had the socket parked, and the posted close found no
//   descriptor to close.
// - A consumer's timed wait runs out (next(max_wait)): a time-out event; the stream goes on and no
//   item is lost (receive_until). A consumer cancelled while it waits leaves the stream as it is.
// - No deadline bounds an accepted stream: a followed log may be silent for ever, a quiet program is
//   normal. The client's time-out covered the answer's head only.
// - Shutdown (the runtime destroys the suspended reader): a parked descriptor goes back to the socket,
//   or is closed when it cannot, and the state's last owner closes the connection.
#include "support/docker/log_stream.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/async/receive_until.hpp"
#include "support/docker/detail.hpp"
#include "support/log/log.hpp"

namespace velkari::support::docker {

namespace asio = boost::asio;
using async::use_tuple;
using detail::Connection;

struct LogStream::State {
    // The frames of one read, handed over together: a busy log costs one hand-over between the
    // reader and the consumer per read instead of one per line. nullopt: the stream ended.
    using Item = Result<std::optional<std::vector<LogChunk>>>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

    State(asio::any_io_executor ex, Connection c, bool mux)
        : strand(c.strand()), connection(std::move(c)), multiplexed(mux), channel(ex, 2) {}

    // The connection's strand: the reader and the closing of the connection run on it.
    asio::any_io_executor strand;
    Connection connection;
    bool multiplexed;
    Channel channel;
    // Touched only by the consumer: the chunks of the last item not yet given out, and whether
    // the stream has ended.
    std::vector<LogChunk> ready;
    std::size_t next_ready = 0;
    bool finished = false;
};

namespace {

awaitable<void> read_log(std::shared_ptr<LogStream::State> s) {
    using Item = LogStream::State::Item;
    auto send = [&s](Item item) -> awaitable<bool> {
        // With room in the channel the item goes in directly (a failed try leaves it untouched);
        // only a full channel costs a suspension, and the connection rests meanwhile.
        if (s->channel.try_send(boost::system::error_code{}, std::move(item))) co_return true;
        Connection::Parked parked(s->connection);
        boost::system::error_code none;
        auto [ec] = co_await s->channel.async_send(none, std::move(item), use_tuple);
        co_return !ec;
    };
    std::string pending;
    std::size_t start = 0;
    // A closed channel: the consumer has gone, and nobody takes what would be read.
    while (s->channel.is_open()) {
        auto more = co_await s->connection.read_piece(pending);
        if (!more) {
            Item failed(std::unexpected(more.error()));
            co_await send(std::move(failed));
            break;
        }
        bool ok = true;
        if (!s->multiplexed) {
            if (!pending.empty()) {
                std::vector<LogChunk> chunks;
                chunks.push_back(LogChunk{StreamKind::console, std::move(pending)});
                pending.clear();
                ok = co_await send(Item(std::move(chunks)));
            }
        } else {
            std::vector<LogChunk> chunks;
            std::optional<Error> bad_frame;
            for (;;) {
                auto frame = detail::take_log_frame(pending, start);
                if (!frame) {
                    bad_frame = frame.error();
                    break;
                }
                if (!*frame) break;
                chunks.push_back(std::move(**frame));
            }
            detail::drop_taken_frames(pending, start);
            // The lines before a bad frame still count.
            if (!chunks.empty()) ok = co_await send(Item(std::move(chunks)));
            if (ok && bad_frame) {
                co_await send(Item(std::unexpected(std::move(*bad_frame))));
                ok = false;
            }
        }
        if (!ok) break;
        if (!*more) {
            Item last = pending.size() > start
                            ? Item(std::unexpected(
                                  detail::make_error(Error::Kind::malformed, "the log stream ended inside a frame")))
                            : Item(std::optional<std::vector<LogChunk>>{});
            co_await send(std::move(last));
            break;
        }
    }
    // Every way out has sent its last item or found the consumer gone; nothing reads the
    // connection any more.
    s->connection.close();
}

// The next item, or nothing once max_wait has passed (see receive_until).
awaitable<std::optional<std::tuple<boost::system::error_code, LogStream::State::Item>>> race_for_item(
    std::shared_ptr<LogStream::State> state, std::chrono::steady_clock::duration max_wait) {
    co_return co_await support::async::receive_until<LogStream::State::Item>(state->channel,
                                                                             std::chrono::steady_clock::now() +
                                                                                 max_wait);
}

}  // namespace

LogStream::LogStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&& other) noexcept {
    if (this != &other) {
        LogStream dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

LogStream::~LogStream() {
    if (!state_) return;
    // Closed first, so that every later send fails at once; then cancelled, which wakes a reader
    // already waiting for room (in Boost 1.81 a close completes only the waits to receive).
    state_->channel.close();
    state_->channel.cancel();
    // A pending read ends when the socket closes. A resting connection is out of the reactor and
    // has no descriptor to close here: its reader closes it once it wakes.
    asio::post(state_->strand, [s = state_] { s->connection.close(); });
}

awaitable<Result<LogStream::Event>> LogStream::next(std::optional<std::chrono::steady_clock::duration> max_wait) {
    Event event;
    if (!state_) co_return event;
    State& s = *state_;
    if (s.next_ready < s.ready.size()) {
        event.type = Event::Type::chunk;
        event.chunk = std::move(s.ready[s.next_ready++]);
        co_return event;
    }
    s.ready.clear();
    s.next_ready = 0;
    if (s.finished) co_return event;
    boost::system::error_code ec;
    State::Item item;
    // An item already waiting is taken without arming a timer: a busy log stream would otherwise
    // pay for a timer and a parallel group per read.
    bool ready = false;
    s.channel.try_receive([&](boost::system::error_code e, State::Item i) {
        ec = e;
        item = std::move(i);
        ready = true;
    });
    if (!ready && !max_wait) {
        std::tie(ec, item) = co_await s.channel.async_receive(use_tuple);
    } else if (!ready) {
        auto race = race_for_item(state_, *max_wait);
        auto received = co_await support::async::on_own_strand(std::move(race));
        if (!received) {
            event.type = Event::Type::timeout;
            co_return event;
        }
        std::tie(ec, item) = std::move(*received);
    }
    if (ec) {  // closed after the last item
        s.finished = true;
        co_return event;
    }
    if (!item) {
        s.finished = true;
        co_return std::unexpected(item.error());
    }
    if (!*item || (*item)->empty()) {
        s.finished = true;
        co_return event;
    }
    s.ready = std::move(**item);
    event.type = Event::Type::chunk;
    event.chunk = std::move(s.ready[s.next_ready++]);
    co_return event;
}

namespace detail {

LogStream start_log_stream(asio::any_io_executor consumer, Connection connection, bool multiplexed) {
    auto state = std::make_shared<LogStream::State>(std::move(consumer), std::move(connection), multiplexed);
    asio::co_spawn(state->strand, read_log(state), [](std::exception_ptr e) {
        if (e) log::error(log::targets::docker, "Log stream reader failed");
    });
    return LogStream(std::move(state));
}

}  // namespace detail
}  // namespace velkari::support::docker
