// A loopback HTTP server for client tests that speaks raw bytes: it records each request exactly as
// it arrived and answers with whatever bytes, pauses and closes the test scripts, over plain TCP or
// real TLS with the test CA's certificates ($QRV_TLS_DIR).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkari::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

inline std::string tls_dir() {
    const char* dir = std::getenv("QRV_TLS_DIR");
    if (!dir) throw std::runtime_error("QRV_TLS_DIR is not set: source tests/peers/start.sh first");
    return dir;
}

// Requests as they arrived, shared by the server and its connections.
struct RequestLog {
    std::mutex mutex;
    std::vector<std::string> requests;
};

class RawConnection {
public:
    RawConnection(tcp::socket socket, asio::ssl::context* tls, RequestLog& log)
        : socket_(std::move(socket)), log_(log) {
        if (tls) tls_.emplace(socket_, *tls);
    }

    awaitable<bool> handshake() {
        if (!tls_) co_return true;
        auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
        co_return !ec;
    }

    // Whether the TLS handshake resumed an earlier session instead of a full one.
    bool resumed() { return tls_ && SSL_session_reused(tls_->native_handle()) == 1; }

    // Reads and records one request: the head up to the blank line and a body of Content-Length bytes.
    awaitable<std::string> read_request() {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) co_await read_more();
        head_end += 4;
        std::size_t length = 0;
        std::string head = buffer_.substr(0, head_end);
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
        while (buffer_.size() < head_end + length) co_await read_more();
        std::string request = buffer_.substr(0, head_end + length);
        buffer_.erase(0, head_end + length);
        std::lock_guard lock(log_.mutex);
        log_.requests.push_back(request);
        co_return request;
    }

    awaitable<void> write(std::string data) {
        if (tls_) co_await asio::async_write(*tls_, asio::buffer(data), use_awaitable);
        else co_await asio::async_write(socket_, asio::buffer(data), use_awaitable);
    }

    // Sends nothing more until the server stops.
    awaitable<void> stall() {
        asio::steady_timer timer(socket_.get_executor(), std::chrono::hours(1));
        co_await timer.async_wait(asio::as_tuple(use_awaitable));
    }

    // Closes the TCP connection without a TLS close_notify.
    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    // g++ 12 for arm64 (-O1) inlines the allocation of this coroutine's frame (Asio's frame operator
    // new, down to aligned_alloc) but not its release through the frame's own operator delete, and
    // then reports the two as mismatched: they are Asio's matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    awaitable<void> read_more() {
        char chunk[8192];
        std::size_t n = tls_ ? co_await tls_->async_read_some(asio::buffer(chunk), use_awaitable)
                             : co_await socket_.async_read_some(asio::buffer(chunk), use_awaitable);
        buffer_.append(chunk, n);
    }
#pragma GCC diagnostic pop

    tcp::socket socket_;
    std::optional<asio::ssl::stream<tcp::socket&>> tls_;
    RequestLog& log_;
    std::string buffer_;
};

class RawServer {
public:
    using Script = std::function<awaitable<void>(RawConnection&)>;
    struct Options {
        bool tls = false;
        // "server" (localhost, 127.0.0.1) or "other" (other.example) of the test CA, or a path prefix
        // of a <prefix>.pem / <prefix>.key pair.
        std::string certificate = "server";
    };

    RawServer(Options options, Script script) : script_(std::move(script)), acceptor_(io_) {
        if (options.tls) {
            tls_.emplace(asio::ssl::context::tls_server);
            std::string prefix = options.certificate.find('/') == std::string::npos
                                     ? tls_dir() + "/" + options.certificate
                                     : options.certificate;
            tls_->use_certificate_chain_file(prefix + ".pem");
            tls_->use_private_key_file(prefix + ".key", asio::ssl::context::pem);
        }
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    RawServer(Script script) : RawServer(Options{}, std::move(script)) {}

    ~RawServer() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return port_; }
    int connections() const { return connections_.load(); }
    int handshakes_failed() const { return handshakes_failed_.load(); }
    int resumed() const { return resumed_.load(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(log_.mutex);
        return log_.requests;
    }

private:
    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
            if (ec) co_return;
            ++connections_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> serve(tcp::socket socket) {
        auto connection = std::make_shared<RawConnection>(std::move(socket), tls_ ? &*tls_ : nullptr, log_);
        try {
            if (!co_await connection->handshake()) {
                ++handshakes_failed_;
                co_return;
            }
            if (connection->resumed()) ++resumed_;
            co_await script_(*connection);
        } catch (const std::exception&) {
            // The client went away; nothing to record.
        }
        connection->close();
    }

    // Declared before io_ so that the connections still pending when io_ goes away can use them.
    Script script_;
    std::optional<asio::ssl::context> tls_;
    RequestLog log_;
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_failed_{0};
    std::atomic<int> resumed_{0};
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// Runs one coroutine to completion on a fresh io_context and returns its value.
template <class T>
T run(awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(awaitable<void> task) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace velkari::testing
