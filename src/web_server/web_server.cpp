#include "web_server/web_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "support/async/spawn.hpp"
#include "support/log/log.hpp"
#include "web_server/apps.hpp"
#include "web_server/files.hpp"
#include "web_server/request.hpp"

namespace velkari::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using support::async::use_tuple;
using Clock = std::chrono::steady_clock;

namespace {

// How long, and how much, a closing connection still reads and drops.
constexpr auto linger_time = std::chrono::milliseconds(500);
constexpr std::size_t linger_bytes = 256 * 1024;

// One open connection, as the connection bound sees it.
struct Connection {
    explicit Connection(asio::any_io_executor ex) : executor(std::move(ex)) {}

    asio::any_io_executor executor;  // the connection's strand; its stream is touched only there
    beast::tcp_stream* stream = nullptr;  // while its session runs (read and written on the strand)
    // Waiting for its next request or ending, so it may be closed for a newcomer.
    std::atomic<bool> waiting{false};
    std::atomic<Clock::rep> waiting_since{0};  // 0 once ending: the first to make room

    // Closes the socket from any thread if the connection is still waiting for a request (or
    // ending) by then; its session then ends.
    void close_from_outside(std::shared_ptr<Connection> self) {
        asio::post(executor, [self = std::move(self)] {
            if (!self->stream || !self->waiting.load()) return;
            beast::error_code ignored;
            self->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream->close();
        });
    }
};

// The open connections and their bound.
class ConnectionTable {
public:
    explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

    // Whether the newcomer may stay: always below the bound; at it, in place of an ending connection
    // or else the one that has waited longest for its next request, which is closed.
    bool admit(const std::shared_ptr<Connection>& newcomer) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mutex_);
            if (open_.size() >= limit_) {
                for (const auto& c : open_) {
                    if (!c->waiting.load()) continue;
                    if (!victim || c->waiting_since.load() < victim->waiting_since.load()) victim = c;
                }
                if (!victim) return false;
                open_.erase(victim);
            }
            open_.insert(newcomer);
        }
        if (victim) victim->close_from_outside(victim);
        return true;
    }

    void remove(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex_);
        open_.erase(c);
    }

private:
    std::size_t limit_;
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<Connection>> open_;
};

Response text_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace

struct WebServer::Shared {
    Shared(parts::state::SharedMode m, Limits l) : mode(std::move(m)), limits(l), connections(l.max_connections) {}
    parts::state::SharedMode mode;
    Limits limits;
    ConnectionTable connections;
};

namespace {

awaitable<Response> respond_unguarded(std::shared_ptr<WebServer::Shared> shared, const Request& request) {
    std::string_view path = request_path(request.target);
    if (path == "/state") {
        // Never behind the mode lock: the link reader holds it for as long as a message handler runs
        // (a deployment takes minutes).
        const auto mode = shared->mode->last_set();
        co_return text_response(200, mode == parts::state::ConnectionMode::Online ? R"({"state":"online"})"
                                                                                  : R"({"state":"offline"})");
    }
    if (path == "/apps") {
        auto json = co_await get_visible_apps_json();
        if (!json) {
            log::error(log::targets::web_server, "{}", json.error());
            co_return text_response(500, "Failed to fetch app info");
        }
        auto r = text_response(200, std::move(*json));
        r.content_type = "application/json";
        co_return r;
    }
    if (path == "/") {
        auto index = find_file("index.html");
        if (!index) {
            log::error(log::targets::web_server, "Error reading index.html");
            co_return text_response(500, "Internal Server Error");
        }
        Response r;
        r.static_body = *index;
        co_return r;
    }
    std::string_view relative = path.starts_with('/') ? path.substr(1) : path;
    auto file = find_file(relative);
    if (!file) {
        log::error(log::targets::web_server, "File not found: {}", path);
        co_return text_response(404, "Not Found");
    }
    Response r;
    r.content_type = content_type_for(path);
    r.static_body = *file;
    co_return r;
}

awaitable<Response> respond(std::shared_ptr<WebServer::Shared> shared, Request request) {
    std::exception_ptr failure;
    try {
        co_return co_await respond_unguarded(std::move(shared), request);
    } catch (...) {
        failure = std::current_exception();
    }
    log::error(log::targets::web_server, "Failed to build response: {}", support::async::describe(failure));
    co_return text_response(200, "Failed to build response");
}

// Keeps the connection's view of its stream valid exactly while the session owns the stream, and
// takes the connection out of the table when the session ends.
class StreamRegistration {
public:
    StreamRegistration(std::shared_ptr<Connection> c, beast::tcp_stream& s, ConnectionTable& table)
        : c_(std::move(c)), table_(table) {
        c_->stream = &s;
    }
    ~StreamRegistration() {
        c_->stream = nullptr;
        table_.remove(c_);
    }
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;

private:
    std::shared_ptr<Connection> c_;
    ConnectionTable& table_;
};

awaitable<void> write_response(beast::tcp_stream& stream, const Response& response, unsigned version, bool keep_alive,
                               bool head_only, Clock::duration timeout, beast::error_code& ec) {
    std::string_view bytes = response.bytes();
    http::response<http::span_body<const char>> out{static_cast<http::status>(response.status), version};
    if (response.content_type) out.set(http::field::content_type, *response.content_type);
    out.body() = {bytes.data(), bytes.size()};
    out.prepare_payload();
    out.keep_alive(keep_alive);
    http::response_serializer<http::span_body<const char>> serializer(out);
    stream.expires_after(timeout);
    if (head_only) {
        auto [wec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        (void)n;
        ec = wec;
    } else {
        auto [wec, n] = co_await http::async_write(stream, serializer, use_tuple);
        (void)n;
        ec = wec;
    }
}

awaitable<void> session(tcp::socket socket, std::shared_ptr<Connection> connection,
                        std::shared_ptr<WebServer::Shared> shared) {
    const Limits& limits = shared->limits;
    beast::tcp_stream stream(std::move(socket));
    StreamRegistration registration(connection, stream, shared->connections);
    beast::flat_buffer buffer(limits.header_bytes + 16 * 1024);

    for (;;) {
        connection->waiting_since = Clock::now().time_since_epoch().count();
        connection->waiting = true;
        stream.expires_after(limits.request_timeout);
        http::request_parser<DiscardBody> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_bytes, UINT32_MAX)));
        parser.body_limit(limits.body_bytes);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        (void)n;
        if (!ec && !parser.is_done()) {
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
                (void)cn;
                ec = cec;
            }
            if (!ec) {
                auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
                (void)rn;
                ec = rec;
            }
        }
        connection->waiting = false;

        if (ec) {
            if (unsigned status = status_for_read_error(ec)) {
                beast::error_code ignored;
                co_await write_response(stream, text_response(status, std::string(reason_for(status))), 11, false,
                                        false, limits.write_timeout, ignored);
            }
            break;
        }

        const auto& head = parser.get();
        bool keep_alive = head.keep_alive();
        bool head_only = head.method() == http::verb::head;
        unsigned version = head.version() == 10 ? 10 : 11;
        Request request{std::string(head.method_string()), std::string(head.target())};
        Response response = co_await respond(shared, std::move(request));
        beast::error_code wec;
        co_await write_response(stream, response, version, keep_alive, head_only, limits.write_timeout, wec);
        if (wec || !keep_alive) break;
    }
    // Ending connections give way first: many peers closing at once must not look like a table
    // full of busy ones to the next newcomer.
    connection->waiting_since = 0;
    connection->waiting = true;
    // A lingering close: the peer gets the end of the answer before anything it still sends is
    // refused (closing with unread input would reset the connection and could destroy the answer).
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger_time);
    std::array<char, 4096> scratch;
    for (std::size_t drained = 0; drained < linger_bytes;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (rec) break;
        drained += rn;
    }
}

awaitable<void> serve(WebServer::Address address, std::shared_ptr<WebServer::Shared> shared,
                      std::function<void(std::uint16_t)> on_listening) {
    auto executor = co_await asio::this_coro::executor;
    beast::error_code ec;
    auto ip = asio::ip::make_address(address.host, ec);
    if (ec) {
        log::error(log::targets::web_server, "Web server error: invalid listen address {}: {}", address.host,
                   ec.message());
        co_return;
    }
    tcp::endpoint endpoint(ip, address.port);
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log::error(log::targets::web_server, "Web server error: cannot listen on {}:{}: {}", address.host, address.port,
                   ec.message());
        co_return;
    }
    std::uint16_t port = acceptor.local_endpoint(ec).port();
    log::debug(log::targets::web_server, "Web server listening on {}:{}", address.host, port);
    if (on_listening) on_listening(port);

    bool failing = false;
    for (;;) {
        auto strand = asio::make_strand(executor);
        tcp::socket socket{asio::any_io_executor(strand)};
        auto [aec] = co_await acceptor.async_accept(socket, use_tuple);
        if (aec == asio::error::operation_aborted) {
            log::error(log::targets::web_server, "Web server error: {}", aec.message());
            co_return;
        }
        if (aec) {
            // Typically too many open files: the pending connection stays queued and is accepted
            // once descriptors are free again.
            if (!failing)
                log::warn(log::targets::web_server, "Web server could not accept a connection: {}", aec.message());
            failing = true;
            co_await support::async::sleep_for(shared->limits.accept_pause);
            continue;
        }
        if (failing) log::info(log::targets::web_server, "Web server accepts connections again");
        failing = false;
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(socket.get_executor());
        // Every connection is busy answering: the newcomer waits (and the rest in the listen queue)
        // until one is done, instead of being reset.
        while (!shared->connections.admit(connection)) co_await support::async::sleep_for(shared->limits.accept_pause);
        auto connection_executor = connection->executor;
        support::async::spawn(connection_executor, session(std::move(socket), connection, shared),
                              "web server connection");
    }
}

}  // namespace

WebServer::WebServer(Address address, parts::state::SharedMode mode)
    : WebServer(std::move(address), std::move(mode), Limits{}) {}

WebServer::WebServer(Address address, parts::state::SharedMode mode, Limits limits)
    : address_(std::move(address)), shared_(std::make_shared<Shared>(std::move(mode), limits)) {}

awaitable<void> WebServer::start() { return serve(address_, shared_, nullptr); }

awaitable<void> WebServer::start(std::function<void(std::uint16_t)> on_listening) {
    return serve(address_, shared_, std::move(on_listening));
}

awaitable<Response> WebServer::handle_request(Request request) { return respond(shared_, std::move(request)); }

}  // namespace velkari::web_server
