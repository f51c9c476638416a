// The local web server: the launcher page from the embedded front-end, /apps (the tiles) and /state
// (online or offline), over HTTP/1.1 with keep-alive on all IPv4 interfaces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parts/state/state.hpp"
#include "support/async/asio.hpp"

namespace velkari::web_server {

using support::async::awaitable;

// What one request is answered from: only the path of the target decides.
struct Request {
    std::string method;
    std::string target;  // as sent: origin form ("/apps?x=1") or absolute form
};

struct Response {
    unsigned status = 200;
    std::optional<std::string_view> content_type;  // no Content-Type header when absent
    std::string body;                               // an assembled body ...
    std::optional<std::string_view> static_body;    // ... or an embedded file, served without a copy

    std::string_view bytes() const { return static_body ? *static_body : std::string_view(body); }
};

// Protection of a server that anyone on the local network can reach.
struct Limits {
    // Request line and header fields together.
    std::size_t header_bytes = 8 * 1024;
    // A request body is read and thrown away up to this size; a larger one closes the connection.
    std::size_t body_bytes = 64 * 1024;
    // A request (head and body) must arrive within this time of the server waiting for it; it covers
    // a client that connects and sends nothing, sends slowly, or keeps an idle connection open.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // Writing one response.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // Open connections. A connection beyond it takes the place of an ending one or else the one that
    // has waited longest for its next request; when every connection is busy answering, it waits
    // (with the listen queue behind it) until one is done.
    std::size_t max_connections = 256;
    // The pause after a failed accept (for example too many open files) before accepting again, and
    // between looks for a free place while every connection is busy answering.
    std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
};

class WebServer {
public:
    struct Address {
        std::string host = "0.0.0.0";
        std::uint16_t port = 0;  // 0: a free port chosen by the system (tests)
    };

    WebServer(Address address, parts::state::SharedMode mode);
    WebServer(Address address, parts::state::SharedMode mode, Limits limits);

    // Binds the address and serves until the server fails; returns after logging
    // "Web server error: {}" (an address that cannot be bound included). Never ends the agent.
    awaitable<void> start();
    // Same; `on_listening` gets the bound port once the server accepts connections.
    awaitable<void> start(std::function<void(std::uint16_t)> on_listening);

    // The answer for one request; called for every request on any connection.
    awaitable<Response> handle_request(Request request);

    struct Shared;

private:
    Address address_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velkari::web_server
