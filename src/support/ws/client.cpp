#include "support/ws/client.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <atomic>

#include "support/async/fair_mutex.hpp"
#include "support/async/receive_until.hpp"
#include "support/net/connect.hpp"
#include "support/tls/tls.hpp"

namespace velkari::support::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using async::use_awaitable;
using async::use_tuple;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using FrameChannel = asio::experimental::concurrent_channel<void(error_code, Frame)>;

// The layer under the WebSocket framing that lets a batch of messages leave in one write: while
// `gathering` is set, the framed bytes are held (a write reports done at once); the next write
// after it is cleared sends everything held with its own bytes. One TLS record and one system call
// per frame cost more than the rest of shipping a log line. Beast still frames and masks; the held
// frames are written synchronously within one turn of the strand, and only the last frame of a
// batch goes through Beast's asynchronous write and its write lock, so a pong the reader sends
// meanwhile never lands inside a frame nor on the socket beside the flush.
template <class Next>
class Gathering {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit Gathering(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void set_gathering(bool on) { gathering_ = on; }
    // Forgets held bytes that a failed batch left behind.
    void discard() {
        held_.clear();
        if (held_.capacity() > max_kept_capacity) std::string().swap(held_);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // The synchronous forms: held bytes while gathering; otherwise the next layer's own.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        return next_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return next_.read_some(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        if (!gathering_) return next_.write_some(buffers, ec);
        return hold(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t size = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return size;
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& bytes) {
                if (!gathering_ && held_.empty()) {
                    next_.async_write_some(bytes, std::move(handler));
                    return;
                }
                const std::size_t size = hold(bytes);
                if (gathering_) {
                    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, size));
                    return;
                }
                asio::async_write(next_, asio::buffer(held_),
                                  [this, size, handler = std::move(handler)](error_code ec, std::size_t) mutable {
                                      discard();
                                      std::move(handler)(ec, ec ? 0 : size);
                                  });
            },
            token, buffers);
    }

private:
    template <class Buffers>
    std::size_t hold(const Buffers& bytes) {
        const std::size_t size = asio::buffer_size(bytes);
        const std::size_t before = held_.size();
        held_.resize(before + size);
        asio::buffer_copy(asio::buffer(held_.data() + before, size), bytes);
        return size;
    }

    static constexpr std::size_t max_kept_capacity = 256 * 1024;
    Next next_;
    std::string held_;
    bool gathering_ = false;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, Gathering<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, Gathering<Next>& stream, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

using PlainStream = websocket::stream<Gathering<beast::tcp_stream>, false>;
using TlsStream = websocket::stream<Gathering<beast::ssl_stream<beast::tcp_stream>>, false>;

std::string failure(std::string_view stage, const error_code& ec) {
    if (ec == beast::error::timeout) return fmt::format("{}: timed out", stage);
    return fmt::format("{}: {}", stage, ec.message());
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    Impl(asio::any_io_executor strand_, Options options_)
        : strand(std::move(strand_)), options(options_), frames(strand, options_.queue_frames) {
        ++live_connections;
    }
    virtual ~Impl() { --live_connections; }

    static inline std::atomic<std::size_t> live_connections{0};

    virtual awaitable<std::expected<void, ConnectError>> open(std::shared_ptr<Impl> self, net::Target target,
                                                              Clock::time_point deadline) = 0;
    virtual awaitable<void> read_loop(std::shared_ptr<Impl> self) = 0;
    // Sends the texts as consecutive messages in as few writes as it can, or a ping when there are
    // none (empty-optional). Runs on the strand.
    virtual awaitable<std::expected<void, std::string>> write(std::shared_ptr<Impl> self,
                                                              std::optional<std::vector<std::string>> texts) = 0;
    virtual void close_socket() = 0;

    // On the strand: drop the socket (no close handshake) and wake anything queued on the channel.
    // Closing the channel wakes only those waiting to receive: the reader or a pong waiting for
    // room in a full queue would wait for ever, holding the connection, so they are cancelled.
    void close_now() {
        closed = true;
        close_socket();
        frames.close();
        frames.cancel();
    }

    // Called from inside a read when a pong arrives. A full queue must not lose the pong, yet the
    // callback cannot wait: one helper waits for room; further pongs meanwhile add nothing new.
    void on_pong() {
        const error_code ok;
        if (frames.try_send(ok, Frame{Frame::Kind::pong, {}})) {
            notify();
            return;
        }
        if (pong_waiting) return;
        pong_waiting = true;
        asio::co_spawn(strand, flush_pong(shared_from_this()), asio::detached);
    }
    static awaitable<void> flush_pong(std::shared_ptr<Impl> self) {
        const error_code ok;
        Frame pong{Frame::Kind::pong, {}};
        auto [ec] = co_await self->frames.async_send(ok, std::move(pong), use_tuple);
        self->pong_waiting = false;
        if (!ec) self->notify();
    }
    void on_ping() {
        const error_code ok;
        if (frames.try_send(ok, Frame{Frame::Kind::ping, {}})) notify();
    }
    void notify() {
        if (options.on_event) options.on_event();
    }

    asio::any_io_executor strand;
    Options options;
    FrameChannel frames;
    async::FairMutex write_mutex;
    bool closed = false;        // strand only
    bool pong_waiting = false;  // strand only
};

namespace {

template <class Stream>
class StreamImpl final : public Connection::Impl {
public:
    static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

    StreamImpl(asio::any_io_executor strand_, Options options_)
        : Impl(strand_, options_), context_(support::tls::client_context()), ws_(make_stream(strand_)) {}

    awaitable<std::expected<void, ConnectError>> open(std::shared_ptr<Impl>, net::Target t,
                                                      Clock::time_point deadline) override {
        // Through a proxy, the connection goes to the proxy and a CONNECT tunnel carries the rest.
        auto chosen = net::route(t);
        if (!chosen) co_return std::unexpected(ConnectError{std::move(chosen.error())});
        net::Timing timing;
        timing.deadline = deadline;
        auto& lowest = beast::get_lowest_layer(ws_);
        auto opened = co_await net::open_tcp(lowest, t, *chosen, timing);
        if (options.purpose && lowest.socket().is_open())
            meter_.emplace(*options.purpose, lowest.socket().native_handle());
        if (!opened) co_return std::unexpected(ConnectError{std::move(opened.error().message)});

        if constexpr (tls) {
            auto& tls_stream = ws_.next_layer().next_layer();
            if (!support::tls::prepare_client(tls_stream.native_handle(), t.host, t.port))
                co_return std::unexpected(ConnectError{"TLS: cannot set up host verification"});
            auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
            if (hec) {
                support::tls::forget_session(tls_stream.native_handle());
                co_return std::unexpected(ConnectError{failure("TLS handshake", hec)});
            }
        }

        // From here the WebSocket layer keeps its own time-outs.
        lowest.expires_never();
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return std::unexpected(ConnectError{"WebSocket handshake: timed out"});
        websocket::stream_base::timeout handshake_limits{left, websocket::stream_base::none(), false};
        ws_.set_option(handshake_limits);
        websocket::response_type response;
        auto [wec] = co_await ws_.async_handshake(response, t.host_header, t.resource, use_tuple);
        if (wec == websocket::error::upgrade_declined)
            co_return std::unexpected(ConnectError{fmt::format("WebSocket handshake: HTTP error: {} {}",
                                                               response.result_int(), std::string(response.reason())),
                                                   response.result_int()});
        if (wec) co_return std::unexpected(ConnectError{failure("WebSocket handshake", wec)});

        auto running_limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
        ws_.set_option(running_limits);
        ws_.read_message_max(options.max_message_size);
        ws_.text(true);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) on_pong();
            else if (kind == websocket::frame_type::ping) on_ping();
        });
        co_return std::expected<void, ConnectError>{};
    }

    awaitable<void> read_loop(std::shared_ptr<Impl> self) override {
        const error_code ok;
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
            (void)size;
            if (ec) {
                // The stream is over, and after the peer's close or a time-out the library has
                // closed the socket: counted to its end, and the meter's descriptor, which keeps the
                // socket open, goes now rather than when the owner drops the connection.
                if (meter_) meter_->finish();
                Frame end{Frame::Kind::ended,
                          ec == websocket::error::closed ? std::string(closed_by_peer) : ec.message()};
                auto [eec] = co_await frames.async_send(ok, std::move(end), use_tuple);
                if (!eec) notify();
                co_return;
            }
            Frame frame{ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary,
                        beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            // Give back the memory of an occasional large message.
            if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
            auto [sec] = co_await frames.async_send(ok, std::move(frame), use_tuple);
            if (sec) co_return;
            notify();
        }
        (void)self;
    }

    awaitable<std::expected<void, std::string>> write(std::shared_ptr<Impl> self,
                                                      std::optional<std::vector<std::string>> texts) override {
        auto guard = co_await write_mutex.lock();
        if (closed || !ws_.is_open()) co_return std::unexpected(std::string("connection closed"));
        // A peer that stops reading would otherwise hold the send (and its caller's locks) forever.
        struct Watch {
            bool done = false;
            bool fired = false;
        };
        auto watch = std::make_shared<Watch>();
        asio::steady_timer timer(strand, options.write_timeout);
        timer.async_wait([self, watch](error_code ec) {
            if (ec || watch->done) return;
            watch->fired = true;
            self->close_socket();
        });
        error_code ec;
        if (texts) {
            // Every frame but the last is framed into the held bytes at once; the last one's write
            // sends them all.
            auto& gathering = ws_.next_layer();
            gathering.set_gathering(true);
            for (std::size_t i = 0; i + 1 < texts->size() && !ec; ++i) ws_.write(asio::buffer((*texts)[i]), ec);
            gathering.set_gathering(false);
            if (!ec && !texts->empty()) {
                auto [wec, size] = co_await ws_.async_write(asio::buffer(texts->back()), use_tuple);
                (void)size;
                ec = wec;
            }
            gathering.discard();
        } else {
            websocket::ping_data payload;
            auto [pec] = co_await ws_.async_ping(payload, use_tuple);
            ec = pec;
        }
        watch->done = true;
        timer.cancel();
        if (watch->fired) co_return std::unexpected(std::string("send timed out"));
        if (ec == websocket::error::closed) co_return std::unexpected(std::string("connection closed"));
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
    }

    void close_socket() override {
        // Counted up to here, and the meter's own descriptor goes first: the socket closes with this.
        if (meter_) meter_->finish();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    Stream make_stream(asio::any_io_executor ex) {
        if constexpr (tls) return Stream(ex, *context_);
        else return Stream(ex);
    }

    std::shared_ptr<asio::ssl::context> context_;
    Stream ws_;
    // After the stream: destroyed, and so counted to the end, before the stream closes the socket.
    // Reads the socket through a descriptor of its own (the library may close the stream's).
    std::optional<net::Meter> meter_;
};

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    if (!impl_) return;
    auto impl = std::move(impl_);
    auto strand = impl->strand;
    asio::post(strand, [impl] { impl->close_now(); });
}

namespace {

awaitable<std::optional<Frame>> race_for_frame(std::shared_ptr<Connection::Impl> impl,
                                               std::chrono::milliseconds within) {
    // No event is lost to a time-out: see receive_until.
    auto received = co_await support::async::receive_until<Frame>(impl->frames, Clock::now() + within);
    if (!received || std::get<0>(*received)) co_return std::nullopt;
    co_return std::move(std::get<1>(*received));
}

}  // namespace

awaitable<std::optional<Frame>> Connection::next_frame(std::chrono::milliseconds within) {
    auto race = race_for_frame(impl_, within);
    co_return co_await support::async::on_own_strand(std::move(race));
}

std::optional<Frame> Connection::try_next_frame() {
    std::optional<Frame> taken;
    impl_->frames.try_receive([&taken](error_code ec, Frame frame) {
        if (!ec) taken = std::move(frame);
    });
    return taken;
}

bool Connection::has_frame() const { return impl_->frames.ready(); }

// The caller's cancellation is not passed on to the write: an interrupted frame would leave the
// stream unusable. The write time-out bounds it instead.
static awaitable<std::expected<void, std::string>> write_uninterrupted(
    std::shared_ptr<Connection::Impl> impl, std::optional<std::vector<std::string>> payload) {
    auto work = impl->write(impl, std::move(payload));
    co_return co_await asio::co_spawn(impl->strand, std::move(work),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

awaitable<std::expected<void, std::string>> Connection::send_text(std::string text) {
    std::optional<std::vector<std::string>> payload(std::in_place);
    payload->push_back(std::move(text));
    co_return co_await write_uninterrupted(impl_, std::move(payload));
}

awaitable<std::expected<void, std::string>> Connection::send_texts(std::vector<std::string> texts) {
    if (texts.empty()) co_return std::expected<void, std::string>{};
    std::optional<std::vector<std::string>> payload(std::move(texts));
    co_return co_await write_uninterrupted(impl_, std::move(payload));
}

awaitable<std::expected<void, std::string>> Connection::send_ping() {
    std::optional<std::vector<std::string>> none;
    co_return co_await write_uninterrupted(impl_, std::move(none));
}

awaitable<std::expected<std::unique_ptr<Connection>, ConnectError>> connect(std::string url, Options options) {
    auto target = net::parse_target(url, net::Schemes::ws);
    if (!target) co_return std::unexpected(ConnectError{target.error()});
    try {
        asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
        std::shared_ptr<Connection::Impl> impl;
        if (target->tls) impl = std::make_shared<StreamImpl<TlsStream>>(strand, options);
        else impl = std::make_shared<StreamImpl<PlainStream>>(strand, options);
        const auto deadline = Clock::now() + options.handshake_timeout;
        auto opened = co_await asio::co_spawn(strand, impl->open(impl, std::move(*target), deadline), use_awaitable);
        if (!opened) co_return std::unexpected(opened.error());
        asio::co_spawn(strand, impl->read_loop(impl), [](std::exception_ptr) {});
        co_return std::make_unique<Connection>(std::move(impl));
    } catch (const std::exception& e) {
        co_return std::unexpected(ConnectError{e.what()});
    }
}

std::size_t open_connections() { return Connection::Impl::live_connections.load(); }

}  // namespace velkari::support::ws
