// Helpers for tests that talk to the real container engine started by tests/peers/start-docker.sh,
// and a scripted Unix-socket peer for answers no healthy engine gives (stalls, garbage).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/async/asio.hpp"

namespace velkari::testing {

namespace asio = boost::asio;

// Runs a coroutine to its end on an io_context with two threads and gives its value.
template <class T>
T drive(support::async::awaitable<T> task) {
    asio::io_context io(2);
    std::promise<T> done;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value)...);
    });
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    return done.get_future().get();
}

inline void drive(support::async::awaitable<void> task) {
    asio::io_context io(2);
    std::promise<void> done;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    done.get_future().get();
}

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: source tests/peers/start.sh first");
    return v;
}

// A name no other test run uses, for containers and directories.
inline std::string unique_name(std::string_view what) {
    static const std::string run_id = [] {
        std::random_device rd;
        char buf[17];
        std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
        return std::string(buf);
    }();
    static std::atomic<int> counter{0};
    return "qrvt-" + run_id + "-" + std::to_string(counter++) + "-" + std::string(what);
}

// Runs a shell command and gives its standard output (tests only).
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Force-removes containers by name when the test ends, whatever happened.
class ContainerCleanup {
public:
    void add(std::string name) { names_.push_back(std::move(name)); }
    ~ContainerCleanup() {
        for (const auto& n : names_) {
            std::string sock =
                std::getenv("DOCKER_HOST") ? std::string(std::getenv("DOCKER_HOST")).substr(7) : "/var/run/docker.sock";
            shell("curl -s -o /dev/null --unix-socket " + sock + " -X DELETE 'http://engine/v1.41/containers/" + n +
                  "?force=true'");
        }
    }

private:
    std::vector<std::string> names_;
};

// A Unix-socket peer that answers each request with the bytes a script gives for its head,
// or never answers when the script gives nothing. Records every request head and counts the
// connections it holds open that the client closed.
class ScriptedSocket {
public:
    using Script = std::function<std::optional<std::string>(const std::string& head)>;

    // `hold_open`: the connection stays open after an answer (a followed log that has not ended).
    explicit ScriptedSocket(Script script, bool hold_open = false)
        : script_(std::move(script)), hold_open_(hold_open), acceptor_(io_) {
        path_ = (std::filesystem::temp_directory_path() / (unique_name("sock") + ".sock")).string();
        asio::local::stream_protocol::endpoint ep(path_);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedSocket() {
        io_.stop();
        thread_.join();
        std::filesystem::remove(path_);
    }

    std::string host() const { return "unix://" + path_; }
    // Connections held open (unanswered, or answered with `hold_open`) that the client has closed.
    int closed() const { return closed_.load(); }
    std::vector<std::string> heads() {
        std::lock_guard l(mutex_);
        return heads_;
    }

private:
    support::async::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(support::async::use_tuple);
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    support::async::awaitable<void> serve(asio::local::stream_protocol::socket socket) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), support::async::use_tuple);
                if (ec) co_return;
                buffer.append(chunk, n);
            }
            std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            {
                std::lock_guard l(mutex_);
                heads_.push_back(head);
            }
            auto answer = script_(head);
            if (!answer || hold_open_) {
                // The answer may be larger than the socket's buffers: its write ends when the
                // client has read it all or has gone.
                if (answer) co_await asio::async_write(socket, asio::buffer(*answer), support::async::use_tuple);
                // Held open until the client closes its end.
                for (;;) {
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), support::async::use_tuple);
                    (void)n;
                    if (ec) break;
                }
                ++closed_;
                co_return;
            }
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*answer), support::async::use_tuple);
            (void)n;
            if (ec) co_return;
            boost::system::error_code ignored;
            socket.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
    }

    Script script_;
    bool hold_open_ = false;
    std::atomic<int> closed_{0};
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::thread thread_;
    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// A complete HTTP answer with a body.
inline std::string http_answer(int status, std::string_view reason, std::string_view body,
                               std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" +
           std::string(body);
}

// The answer of GET /_ping reporting the given API version.
inline std::string ping_answer(std::string_view version = "1.41") {
    return http_answer(200, "OK", "OK", "Api-Version: " + std::string(version) + "\r\n");
}

// The request line of a recorded head ("GET /path HTTP/1.1").
inline std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

}  // namespace velkari::testing
