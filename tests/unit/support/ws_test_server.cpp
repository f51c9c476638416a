/*
 * Runs the server on one background thread with a single io_context, while the test drives it from
 * its own thread. An accept loop appends one ConnState for each socket and, unless the server
 * stalls, starts a coroutine that does the handshakes and then reads. The two threads meet in two
 * places: the connection records, which State's mutex guards, and a concurrent channel per
 * connection, through which the test queues frames for a writer coroutine. An index in the public
 * calls is a position in the accept order, so a test has to wait for a connection before it sends
 * on it.
 */
#include "support/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velkari::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
// Makes co_await return the error code as the first tuple element instead of throwing, so the
// coroutines below can record a failure or stop quietly.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string ws_tls_dir() {
    const char* dir = std::getenv("QRV_TLS_DIR");
    if (!dir) throw std::runtime_error("QRV_TLS_DIR is not set: source tests/peers/start.sh first");
    return dir;
}

namespace {

// A self-signed certificate for localhost that no trust store knows; made once per process.
std::pair<std::string, std::string> untrusted_certificate() {
    // If the lambda throws, call_once leaves the flag unset, so a later call tries again. The
    // process id in the directory name keeps test programs that run side by side apart.
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
        dir = (std::filesystem::temp_directory_path() / ("qrv-untrusted-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        // -nodes leaves the key without a passphrase, so loading it never prompts.
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir + "/key.pem' -out '" +
                                    dir +
                                    "/cert.pem' -days 2 -subj /CN=localhost "
                                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
        // Runs before `dir` is destroyed: it was constructed before this registration.
        std::atexit([] {
            // The error_code overload is used because an exception leaving an atexit handler would
            // terminate the process.
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    });
    // Certificate first, key second: the constructor unpacks the pair with std::tie in this order.
    return {dir + "/cert.pem", dir + "/key.pem"};
}

// One queued action. Only text and binary use data; the other kinds carry an empty string.
struct Outgoing {
    enum class Kind { text, binary, ping, pong, close, abort } kind;
    std::string data;
};
using OutChannel = asio::experimental::concurrent_channel<void(error_code, Outgoing)>;

// Shared by the connection list and the connection's coroutines, so a record stays readable after
// its connection has ended.
struct ConnState {
    WsTestServer::Connection record;  // under State::mutex
    bool handshaken = false;          // under State::mutex
    // Set before the ConnState enters the list and not replaced afterwards, so a copied pointer
    // can be used without the lock.
    std::shared_ptr<OutChannel> outgoing;
};

}  // namespace

// Member order matters, since members are destroyed in reverse: the acceptor, the connections with
// their channels and the stalled sockets all go before the io_context they refer to.
struct WsTestServer::State {
    std::optional<asio::ssl::context> tls;
    asio::io_context io{1};  // destroyed after the sockets and before the TLS context its streams use
    tcp::acceptor acceptor{io};
    Behaviour behaviour = Behaviour::normal;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ConnState>> connections;
    // Touched by the io thread alone while it runs, hence no lock.
    std::vector<std::shared_ptr<tcp::socket>> stalled;
    std::thread thread;

    // The mutex is not recursive, so f must not call with() again or any server method that locks.
    void with(const std::function<void()>& f) const {
        std::lock_guard lock(mutex);
        f();
    }
};

namespace {

// Takes queued actions one at a time and waits for each to finish, which keeps the test's order
// and never has two writes in progress. It ends when the channel is closed, when a write fails or
// after an abort. It does not touch the record; the read loop in serve() notes how the connection
// ended.
template <class Ws>
awaitable<void> write_queued(std::shared_ptr<Ws> ws, std::shared_ptr<ConnState> c) {
    for (;;) {
        auto [ec, out] = co_await c->outgoing->async_receive(use_tuple);
        if (ec) co_return;
        error_code wec;
        switch (out.kind) {
            case Outgoing::Kind::text:
            case Outgoing::Kind::binary: {
                // The text option sticks to the stream, so it is set again before each message.
                ws->text(out.kind == Outgoing::Kind::text);
                auto [e, n] = co_await ws->async_write(asio::buffer(out.data), use_tuple);
                wec = e;
                break;
            }
            case Outgoing::Kind::ping: {
                websocket::ping_data payload;
                auto [e] = co_await ws->async_ping(payload, use_tuple);
                wec = e;
                break;
            }
            case Outgoing::Kind::pong: {
                websocket::ping_data payload;
                auto [e] = co_await ws->async_pong(payload, use_tuple);
                wec = e;
                break;
            }
            case Outgoing::Kind::close: {
                websocket::close_reason reason(websocket::close_code::normal);
                auto [e] = co_await ws->async_close(reason, use_tuple);
                wec = e;
                break;
            }
            case Outgoing::Kind::abort: {
                error_code ignored;
                // Closes the TCP socket beneath WebSocket and TLS, so neither a close frame nor a
                // TLS shutdown is sent. The pending read in serve() then fails and records the
                // end.
                beast::get_lowest_layer(*ws).socket().close(ignored);
                co_return;
            }
        }
        if (wec) co_return;
    }
}

// Takes one connection from the TLS handshake, if there is one, to its end. Next is the layer
// below WebSocket, either the plain TCP stream or the TLS stream around it. The stream is held by
// shared_ptr because the reader and the detached writer both use it and either may finish first.
template <class Next>
awaitable<void> serve(WsTestServer::State* st, std::shared_ptr<ConnState> c, Next next) {
    using Ws = websocket::stream<Next>;
    auto ws = std::make_shared<Ws>(std::move(next));
    auto finish = [&](std::string how) {
        // Both fields change under one lock, so a test that sees ended also sees the reason.
        st->with([&] {
            c->record.ended = true;
            c->record.end = std::move(how);
        });
    };
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return finish("TLS: " + ec.message());
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read as plain HTTP first, so that its head can be recorded and refused before
    // any WebSocket handshake. async_accept() is later given this parsed request.
    auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, request, use_tuple);
    if (rec) co_return finish(rec.message());
    std::ostringstream head;
    head << request.base();
    st->with([&] { c->record.request = head.str(); });

    if (st->behaviour == WsTestServer::Behaviour::decline) {
        http::response<http::string_body> refusal(http::status::forbidden, 11);
        refusal.body() = "refused";
        // Sets Content-Length from the body, here 7 for "refused", so the client knows where the
        // answer stops.
        refusal.prepare_payload();
        co_await http::async_write(ws->next_layer(), refusal, use_tuple);
        co_return finish("declined");
    }

    // 64 << 20 is 67,108,864 bytes (64 MiB); a larger message makes the read fail and ends the
    // connection.
    ws->read_message_max(std::size_t(64) << 20);
    // Beast calls this from within read operations, on the io thread. With no_read nothing reads,
    // so both counts stay at 0.
    ws->control_callback([st, c](websocket::frame_type kind, beast::string_view) {
        st->with([&] {
            if (kind == websocket::frame_type::ping) ++c->record.pings;
            if (kind == websocket::frame_type::pong) ++c->record.pongs;
        });
    });
    auto [aec] = co_await ws->async_accept(request, use_tuple);
    if (aec) co_return finish(aec.message());
    st->with([&] { c->handshaken = true; });

    if (st->behaviour == WsTestServer::Behaviour::no_read) {
        // Awaited here rather than spawned, as there is no read loop to run beside it. finish() is
        // not called on this path, so ended stays false.
        co_await write_queued(ws, c);
        co_return;
    }
    // Beast allows one read and one write in progress at the same time, and both coroutines run on
    // the single io thread.
    asio::co_spawn(st->io, write_queued(ws, c), asio::detached);
    // async_read() appends to the buffer, so it has to be empty before each message; otherwise a
    // recorded text would begin with older bytes.
    buffer.consume(buffer.size());
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec) {
            finish(ec == websocket::error::closed ? "close frame" : ec.message());
            break;
        }
        // Binary messages are read and dropped without a record.
        if (ws->got_text()) {
            auto text = beast::buffers_to_string(buffer.data());
            st->with([&] { c->record.texts.push_back(std::move(text)); });
        }
        buffer.consume(buffer.size());
    }
    // Wakes the writer waiting in async_receive() with an error, so it ends and releases its share
    // of the stream.
    c->outgoing->close();
}

awaitable<void> accept_loop(WsTestServer::State* st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        auto c = std::make_shared<ConnState>();
        c->outgoing = std::make_shared<OutChannel>(st->io, 1 << 20);
        // Listed before any handshake, so accepted() counts stalled, declined and failed
        // connections too.
        st->with([&] { st->connections.push_back(c); });
        if (st->behaviour == WsTestServer::Behaviour::stall) {
            // Keeping the socket holds the TCP connection open; destroying it here would close it
            // and the client would see an end instead of silence.
            st->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        } else if (st->tls) {
            asio::co_spawn(st->io,
                           serve(st, c,
                                 beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *st->tls)),
                           asio::detached);
        } else {
            asio::co_spawn(st->io, serve(st, c, beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }
}

}  // namespace

// The TLS context is complete before the io thread starts, and the acceptor already listens, so a
// client may connect as soon as the constructor returns.
WsTestServer::WsTestServer(Tls tls, Behaviour behaviour) : state_(std::make_shared<State>()) {
    state_->behaviour = behaviour;
    if (tls != Tls::none) {
        std::string cert, key;
        if (tls == Tls::localhost) cert = ws_tls_dir() + "/server.pem", key = ws_tls_dir() + "/server.key";
        if (tls == Tls::other_name) cert = ws_tls_dir() + "/other.pem", key = ws_tls_dir() + "/other.key";
        if (tls == Tls::untrusted) std::tie(cert, key) = untrusted_certificate();
        state_->tls.emplace(asio::ssl::context::tls_server);
        state_->tls->use_certificate_chain_file(cert);
        state_->tls->use_private_key_file(key, asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    // The coroutines and the thread hold a plain pointer to State; this holds because the
    // destructor joins the thread before releasing it.
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

WsTestServer::~WsTestServer() {
    // The accept loop always has work pending, so run() would not return without stop(). Suspended
    // coroutines are not resumed; their frames go with the io_context.
    state_->io.stop();
    state_->thread.join();
}

unsigned short WsTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string WsTestServer::url(const std::string& rest, const std::string& host) const {
    const bool tls = state_->tls.has_value();
    const std::string name = host.empty() ? (tls ? "localhost" : "127.0.0.1") : host;
    return (tls ? "wss://" : "ws://") + name + ":" + std::to_string(port()) + rest;
}

std::size_t WsTestServer::accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

WsTestServer::Connection WsTestServer::connection(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    // An index not accepted yet gives an empty record rather than an exception, so a polling check
    // can ask early. The send methods throw instead.
    if (index >= state_->connections.size()) return {};
    return state_->connections[index]->record;
}

// Runs check on the calling thread without holding the lock, so it may call accepted() or
// connection(). It is tried at least once, even with a limit of zero.
bool WsTestServer::wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool WsTestServer::wait_for_connection(std::size_t index) const {
    return wait_until([&] {
        std::lock_guard lock(state_->mutex);
        // Stays false for stalled and declined connections, so waiting for one of those runs to
        // the full limit.
        return index < state_->connections.size() && state_->connections[index]->handshaken;
    });
}

namespace {
// Copies the channel pointer under the lock and sends after releasing it. The channel is a
// concurrent one, so the test thread may send while the io thread receives. Throws
// std::out_of_range for a connection not accepted yet.
void queue(WsTestServer::State& st, std::size_t index, Outgoing out) {
    std::shared_ptr<OutChannel> channel;
    {
        std::lock_guard lock(st.mutex);
        if (index >= st.connections.size()) throw std::out_of_range("no such test connection");
        channel = st.connections[index]->outgoing;
    }
    channel->try_send(error_code{}, std::move(out));
}
}  // namespace

void WsTestServer::send_text(std::size_t i, std::string text) {
    queue(*state_, i, {Outgoing::Kind::text, std::move(text)});
}
void WsTestServer::send_binary(std::size_t i, std::string b) {
    queue(*state_, i, {Outgoing::Kind::binary, std::move(b)});
}
void WsTestServer::send_ping(std::size_t i) { queue(*state_, i, {Outgoing::Kind::ping, {}}); }
void WsTestServer::send_pong(std::size_t i) { queue(*state_, i, {Outgoing::Kind::pong, {}}); }
void WsTestServer::send_close(std::size_t i) { queue(*state_, i, {Outgoing::Kind::close, {}}); }
void WsTestServer::abort(std::size_t i) { queue(*state_, i, {Outgoing::Kind::abort, {}}); }

}  // namespace velkari::testing
