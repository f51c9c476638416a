// HTTP/1.1 client over TCP and TLS for the cloud API and bundle downloads.
// Beast stays inside client.cpp; callers see only these types.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/async/asio.hpp"
#include "support/net/usage.hpp"

namespace velkari::support::http {

using async::awaitable;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;                   // absolute http:// or https:// URL
    std::vector<Header> headers;       // sent in this order, after Host; nothing else is added
    std::optional<std::string> body;   // when set, sent with Content-Length (also when empty)
    // Bounds the whole exchange: resolution, connection, TLS, request and response.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    // Without `timeout`: the exchange fails once this long passes with no byte sent or received
    // (each step is bounded by it), however long a steadily moving answer takes.
    std::optional<std::chrono::milliseconds> inactivity_timeout = std::nullopt;
    // What the bytes on the wire count as in the agent's data use.
    net::Purpose purpose = net::Purpose::rest;
};

struct Response {
    unsigned status = 0;
    std::string reason;
    std::vector<Header> headers;
    std::string body;
};

// A request that could not be completed (resolution, connection, TLS, time-out, invalid header value).
struct TransportError {
    enum class Stage { request, body };
    std::string message;
    Stage stage = Stage::request;  // body: the answer's head arrived, reading its body failed
    unsigned status = 0;           // set when stage is body
};

template <class T>
using Result = std::expected<T, TransportError>;

// Sends one request and reads the whole answer, on a connection kept from an earlier request to
// the same server when one is open, else on a new one.
awaitable<Result<Response>> send(Request request);

// Plain GET with no headers of the caller's own, following redirects; for downloads.
struct DownloadOptions {
    std::chrono::milliseconds inactivity_timeout{std::chrono::minutes(5)};  // no bytes for this long fails
    int max_redirects = 10;
    bool https_only = false;   // refuse non-https URLs, including redirect targets
    std::size_t body_limit = std::size_t(4) << 30;
};
awaitable<Result<Response>> download(std::string url, DownloadOptions options);

}  // namespace velkari::support::http
