// HTTP/1.1 client over TCP and TLS for the cloud API and bundle downloads.
// Beast stays inside client.cpp; callers see only these types.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    // What failed, where a caller points at a cause of its own: the name lookup (of the server or
    // the proxy), or TLS (its set-up or the handshake); other for everything else.
    enum class Cause { other, lookup, tls };
    std::string message;
    Stage stage = Stage::request;  // body: the answer's head arrived, reading its body failed
    unsigned status = 0;           // set when stage is body
    Cause cause = Cause::other;
};

template <class T>
using Result = std::expected<T, TransportError>;

// Sends one request and reads the whole answer, on a connection kept from an earlier request to
// the same server when one is open, else on a new one.
awaitable<Result<Response>> send(Request request);

// Plain GET following redirects, for downloads: no headers but those given here (never the agent's
// credentials: the URL alone grants access).
struct DownloadOptions {
    std::chrono::milliseconds inactivity_timeout{std::chrono::minutes(5)};  // no bytes for this long fails
    int max_redirects = 10;
    bool https_only = false;   // refuse non-https URLs, including redirect targets
    std::size_t body_limit = std::size_t(4) << 30;  // download() only
    std::vector<Header> headers;  // sent after Host on every hop (a resumed download's Range, If-Range)
};
awaitable<Result<Response>> download(std::string url, DownloadOptions options);

// A download whose answer's head has arrived and whose body is read a piece at a time, so that a
// large body never sits whole in memory. Dropping it closes the connection (its bytes are counted
// to the agent's data use then).
class BodyReader {
public:
    struct Piece {
        std::size_t size = 0;                 // bytes put at the front of the buffer
        bool done = false;                    // the body has ended with them
        std::optional<TransportError> error;  // reading failed after those bytes
    };
    struct State;  // the connection and its parser, inside client.cpp

    explicit BodyReader(std::unique_ptr<State> state);
    BodyReader(BodyReader&&) noexcept;
    BodyReader& operator=(BodyReader&&) noexcept;
    ~BodyReader();

    // Status, reason and headers; the body is empty.
    const Response& head() const;
    // The body's length as the answer announced it (Content-Length), if it did.
    std::optional<std::uint64_t> content_length() const;
    // Fills the buffer with the next body bytes, reading until it is full, the body ends or a read
    // fails (each read under the download's inactivity rule).
    awaitable<Piece> read(std::span<char> buffer);

private:
    std::unique_ptr<State> state_;
};

// Sends the GET, follows redirects and gives the final answer once its head has arrived (any status).
awaitable<Result<BodyReader>> open_download(std::string url, DownloadOptions options);

// The first header of that name (case-insensitive), if any.
const Header* find_header(const Response& response, std::string_view name);

// The URL as a log line may show it: scheme, host, port and path, then "?…" where a query was
// (a signed URL's query is a credential); never user information or a fragment.
std::string loggable_url(std::string_view url);

}  // namespace velkari::support::http
