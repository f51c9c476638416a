// Load on an HTTP server behind a Unix socket (wrk speaks TCP only): the container engine's own rate
// for a request, as the floor the agent's /apps is compared with.
//
//   unix_load SOCKET TARGET CONNECTIONS SECONDS keepalive|fresh
//
// Each connection is a thread that sends GET TARGET and reads the whole answer, again and again;
// "fresh" opens a new connection for every request (as the agent's engine client does), "keepalive"
// reuses one. Prints the requests per second and the count of failed requests.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SOCKET TARGET CONNECTIONS SECONDS keepalive|fresh\n", argv[0]);
        return 2;
    }
    const std::string socket_path = argv[1];
    const std::string target = argv[2];
    const int connections = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    const bool keep_alive = std::string(argv[5]) == "keepalive";

    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            asio::io_context io;
            local::socket socket(io);
            beast::flat_buffer buffer;
            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, "engine");
            req.keep_alive(keep_alive);
            while (!stop.load(std::memory_order_relaxed)) {
                beast::error_code ec;
                if (!socket.is_open()) {
                    socket.connect(local::endpoint(socket_path), ec);
                    if (ec) {
                        ++failed;
                        socket.close(ec);
                        continue;
                    }
                    buffer.clear();
                }
                http::write(socket, req, ec);
                http::response_parser<http::string_body> parser;
                parser.body_limit(64 << 20);
                if (!ec) http::read(socket, buffer, parser, ec);
                if (ec || parser.get().result_int() != 200) ++failed;
                else ++done;
                if (ec || !keep_alive || !parser.get().keep_alive()) socket.close(ec);
            }
        });
    }
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& t : threads) t.join();
    std::printf("Requests/sec: %.1f\nFailed: %ld\n", done.load() / elapsed, failed.load());
    return 0;
}
