// HTTP/1.1 client on Beast over TCP, with TLS through support/tls. API requests keep their
// connection for the next request to the same server; downloads use one of their own. Nothing is
// logged here (the client's records would be dropped anyway): every failure is
// returned as a TransportError whose text never carries header values.
#include "support/http/client.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include "support/net/connect.hpp"
#include "support/proxy/proxy.hpp"
#include "support/tls/tls.hpp"

namespace velkari::support::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using async::use_awaitable;
using async::use_tuple;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using net::describe;
using net::Target;
using net::Timing;

// Answers to send() are API documents; downloads bring their own limit.
constexpr std::uint64_t send_body_limit = std::uint64_t(1) << 30;
constexpr std::uint32_t header_limit = 64 * 1024;
// The most a body read asks the stream for at once.
constexpr std::uint64_t body_read_size = 64 * 1024;

std::unexpected<TransportError> failure(std::string message) {
    return std::unexpected(TransportError{std::move(message), TransportError::Stage::request, 0});
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A field value may hold visible characters, obs-text, spaces and tabs; no other control characters.
bool is_field_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer(); }

bool truncated(const error_code& ec) { return ec == asio::ssl::error::stream_truncated; }

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Writes the request a piece at a time, each armed afresh: under an inactivity rule a large body
// that keeps moving is fine, one that stalls is not.
template <class Stream>
awaitable<std::expected<void, TransportError>> write_request(Stream& stream,
                                                             const bhttp::request<bhttp::string_body>& request,
                                                             const Timing& timing) {
    bhttp::request_serializer<bhttp::string_body> serializer(request);
    while (!serializer.is_done()) {
        timing.arm(lowest(stream));
        auto [write_ec, written] = co_await bhttp::async_write_some(stream, serializer, use_tuple);
        (void)written;
        if (write_ec) co_return failure(describe("send request", write_ec, timing));
    }
    co_return std::expected<void, TransportError>{};
}

// Reads the answer's head into the parser.
template <class Stream, class Body>
awaitable<std::expected<void, TransportError>> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                         bhttp::response_parser<Body>& parser, const Timing& timing) {
    timing.arm(lowest(stream));
    auto [head_ec, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)head_bytes;
    if (head_ec == bhttp::error::body_limit && parser.is_header_done()) {
        // Refused from the announced Content-Length: the answer's head is known.
        co_return std::unexpected(
            TransportError{"read body: body too large", TransportError::Stage::body, parser.get().result_int()});
    }
    if (head_ec) {
        if ((head_ec == bhttp::error::end_of_stream || truncated(head_ec)) && !timing.passed())
            co_return failure("read answer: connection closed before the answer");
        co_return failure(describe("read answer", head_ec, timing));
    }
    co_return std::expected<void, TransportError>{};
}

template <class Body>
Response head_of(const bhttp::response_parser<Body>& parser) {
    Response response;
    response.status = parser.get().result_int();
    response.reason = std::string(parser.get().reason());
    for (const auto& field : parser.get()) response.headers.push_back({field.name_string(), field.value()});
    return response;
}

// The error of a body read that failed.
TransportError body_error(const error_code& ec, const Timing& timing, unsigned status) {
    TransportError error{describe("read body", ec, timing), TransportError::Stage::body, status};
    if (ec == bhttp::error::body_limit) error.message = "read body: body too large";
    else if ((ec == bhttp::error::partial_message || truncated(ec)) && !timing.passed())
        error.message = "read body: connection closed before the end of the body";
    return error;
}

// Writes the request and reads the whole answer on an open (and, for TLS, handshaken) stream.
template <class Stream>
awaitable<Result<Response>> exchange(Stream& stream, const bhttp::request<bhttp::string_body>& request,
                                     const Timing& timing, std::uint64_t body_limit, bool head_only, bool& reusable) {
    reusable = false;
    if (auto written = co_await write_request(stream, request, timing); !written)
        co_return std::unexpected(std::move(written.error()));

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(body_limit);
    if (head_only) parser.skip(true);
    if (auto head = co_await read_head(stream, buffer, parser, timing); !head)
        co_return std::unexpected(std::move(head.error()));
    Response response = head_of(parser);

    // Each read asks the stream for the buffer's free room (at least 512 bytes, which the head left
    // it): a large body is read in large pieces, not a few hundred bytes per read.
    if (!parser.is_done())
        buffer.reserve(
            std::size_t(std::min<std::uint64_t>(parser.content_length().value_or(body_read_size), body_read_size)));
    while (!parser.is_done()) {
        timing.arm(lowest(stream));
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
        (void)n;
        if (ec && truncated(ec) && parser.need_eof()) {
            // A body that ends with the connection; a peer closing without TLS close_notify still ends it.
            error_code eof_ec;
            parser.put_eof(eof_ec);
            if (!eof_ec) break;
        }
        if (ec) co_return std::unexpected(body_error(ec, timing, response.status));
    }
    response.body = std::move(parser.get().body());
    // Another request may follow on this connection when the server keeps it open and sent nothing
    // beyond this answer.
    reusable = parser.keep_alive() && buffer.size() == 0;
    co_return response;
}

struct Exchange {
    std::string method;
    std::vector<Header> headers;
    std::optional<std::string> body;
    Timing timing;
    std::uint64_t body_limit = send_body_limit;
    net::Purpose purpose = net::Purpose::rest;
};

// One connection to a server, plain or TLS, with the strand its operations run on: Beast's stream
// time-outs complete on the stream's executor, which on the runtime's pool of threads could
// otherwise run them beside the stream's own operations.
struct Connection {
    Connection(const asio::any_io_executor& ex, bool tls) : strand(asio::make_strand(ex)) {
        if (tls) secure.emplace(strand, *tls::client_context());
        else plain.emplace(strand);
    }
    beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }

    asio::any_io_executor strand;
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    Clock::time_point idle_since{};
    // The socket's data-use counters, readable even after a time-out closed the socket's descriptor.
    net::SocketCounters counters;
};

// Connections kept open between requests to the same server (through the same proxy): the
// agent asks the cloud something every few seconds, and a new connection each time cost more
// than the request (name lookup, TCP and TLS handshakes). A kept connection is used again only
// while it is young (servers close idle connections after a while; this stays below the usual
// time-outs) and while the server has not closed it or sent anything since. The pool belongs to
// the connections' execution context and closes them when the context shuts down.
class Pool : public asio::execution_context::service {
public:
    using key_type = Pool;
    static inline asio::execution_context::id id;
    explicit Pool(asio::execution_context& context) : asio::execution_context::service(context) {}

    static constexpr auto idle_limit = std::chrono::seconds(30);
    static constexpr std::size_t max_idle = 4;

    std::unique_ptr<Connection> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        drop_stale();
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->first != key) continue;
            auto c = std::move(it->second);
            idle_.erase(std::next(it).base());
            if (quiet(*c)) return c;
            return nullptr;  // closed by the server: the caller opens a new one
        }
        return nullptr;
    }

    void give(std::string key, std::unique_ptr<Connection> c) {
        c->lowest().expires_never();
        c->idle_since = Clock::now();
        std::lock_guard lock(mutex_);
        drop_stale();
        if (idle_.size() >= max_idle) idle_.erase(idle_.begin());
        idle_.emplace_back(std::move(key), std::move(c));
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }
    void drop_stale() {
        const auto now = Clock::now();
        std::erase_if(idle_, [&](const auto& entry) { return now - entry.second->idle_since >= idle_limit; });
    }
    // Nothing to read and not closed: a server that closed the connection, or sent anything
    // (a TLS alert, stray bytes), makes it unusable.
    static bool quiet(Connection& c) {
        char byte;
        const ssize_t n = ::recv(c.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::unique_ptr<Connection>>> idle_;  // oldest first
};

// The pool is registered with the context by its first kept connection, after the services that
// connection uses, so it shuts down (closing what it keeps) before them.
std::unique_ptr<Connection> take_kept(const asio::any_io_executor& ex, const std::string& key) {
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<Pool>(context)) return nullptr;
    return asio::use_service<Pool>(context).take(key);
}

void keep(const asio::any_io_executor& ex, std::string key, std::unique_ptr<Connection> c) {
    asio::use_service<Pool>(asio::query(ex, asio::execution::context)).give(std::move(key), std::move(c));
}

std::string pool_key(const Target& target, const std::optional<proxy::Proxy>& via) {
    std::string key = fmt::format("{}\n{}\n{}", target.tls ? "https" : "http", target.host, target.port);
    if (via) key += fmt::format("\n{}\n{}\n{}", via->host, via->port, via->authorization);
    return key;
}

std::unexpected<TransportError> failure(std::string message, TransportError::Cause cause) {
    return std::unexpected(TransportError{std::move(message), TransportError::Stage::request, 0, cause});
}

// Connects to the first address that accepts, opens the proxy's tunnel and, for TLS, shakes hands.
awaitable<std::expected<void, TransportError>> open(Connection& c, const std::optional<proxy::Proxy>& via,
                                                    const Target& target, const Timing& timing) {
    using Cause = TransportError::Cause;
    if (c.secure && !tls::prepare_client(c.secure->native_handle(), target.host, target.port))
        co_return failure("TLS: cannot set up host verification", Cause::tls);
    auto opened = co_await net::open_tcp(c.lowest(), target, via, timing);
    if (c.lowest().socket().is_open()) c.counters = net::SocketCounters(c.lowest().socket().native_handle());
    if (!opened) {
        const bool lookup = opened.error().step == net::OpenError::Step::lookup;
        co_return failure(std::move(opened.error().message), lookup ? Cause::lookup : Cause::other);
    }
    if (!c.secure) co_return std::expected<void, TransportError>{};
    timing.arm(c.lowest());
    auto [hs_ec] = co_await c.secure->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hs_ec) {
        tls::forget_session(c.secure->native_handle());
        co_return failure(describe("TLS handshake", hs_ec, timing), Cause::tls);
    }
    co_return std::expected<void, TransportError>{};
}

awaitable<Result<Response>> exchange_on(Connection& c, const bhttp::request<bhttp::string_body>& request,
                                        const Exchange& x, bool& reusable) {
    const bool head_only = x.method == "HEAD";
    if (c.secure) co_return co_await exchange(*c.secure, request, x.timing, x.body_limit, head_only, reusable);
    co_return co_await exchange(*c.plain, request, x.timing, x.body_limit, head_only, reusable);
}

bhttp::request<bhttp::string_body> make_request(const Target& target, const Exchange& x) {
    bhttp::request<bhttp::string_body> request;
    request.method_string(x.method);
    request.target(target.resource);
    request.version(11);
    request.insert("Host", target.host_header);
    for (const auto& h : x.headers) request.insert(h.name, h.value);
    if (x.body) {
        request.insert("Content-Length", std::to_string(x.body->size()));
        request.body() = *x.body;
    }
    return request;
}

// What an exchange carried on the wire (a kept connection's earlier bytes are another's), counted
// however it ended, a time-out that closed the socket included (read through the connection's own
// counters' descriptor).
struct Tally {
    net::Purpose purpose;
    Connection* connection = nullptr;
    net::Bytes start{};
    void settle() {
        if (!connection) return;
        net::count(purpose, net::since(start, connection->counters.read()));
        connection = nullptr;
    }
    ~Tally() { settle(); }
    Tally(net::Purpose p) : purpose(p) {}
    Tally(const Tally&) = delete;
    Tally& operator=(const Tally&) = delete;
};

// `reuse`: the connection may be a kept one, and is kept afterwards when the server allows.
awaitable<Result<Response>> fetch(const Target& target, const Exchange& x, bool reuse) {
    const auto request = make_request(target, x);

    // Through a proxy, the connection goes to the proxy and a CONNECT tunnel carries the exchange
    // (plain http too: one way for both, and the request stays exactly as sent to the origin).
    auto chosen = net::route(target);
    if (!chosen) co_return failure(std::move(chosen.error()));
    const std::optional<proxy::Proxy>& via = *chosen;
    const std::string key = reuse ? pool_key(target, via) : std::string();

    const auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<Connection> c = reuse ? take_kept(ex, key) : nullptr;
    Tally tally{x.purpose};
    if (c) {
        tally.start = c->counters.read();
        tally.connection = c.get();
    } else {
        c = std::make_unique<Connection>(ex, target.tls);
        tally.connection = c.get();
        auto opened = co_await asio::co_spawn(c->strand, open(*c, via, target, x.timing), use_awaitable);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
    }
    bool reusable = false;
    auto answer = co_await asio::co_spawn(c->strand, exchange_on(*c, request, x, reusable), use_awaitable);
    tally.settle();
    if (reuse && answer && reusable) keep(ex, key, std::move(c));
    co_return answer;
}

// Runs one fetch and turns any escaping exception into a transport failure.
awaitable<Result<Response>> guarded_fetch(const Target& target, const Exchange& x, bool reuse) {
    std::string message;
    try {
        co_return co_await fetch(target, x, reuse);
    } catch (const std::exception& e) {
        message = e.what();
    }
    co_return failure(std::move(message));
}

std::optional<TransportError> invalid_header(const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        // Names only: a value may be a secret.
        if (!is_token(h.name)) return TransportError{"invalid header name"};
        if (!is_field_value(h.value)) return TransportError{"invalid value for header " + h.name};
    }
    return std::nullopt;
}

}  // namespace

// One download's connection, with the parser of its answer, whose body goes straight into the
// caller's buffers. Members end in reverse order: the tally counts while the connection, which
// holds the counters' descriptor, is still there.
struct BodyReader::State {
    explicit State(net::Purpose purpose) : tally(purpose) {}

    std::unique_ptr<Connection> connection;
    Tally tally;
    Timing timing;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    Response head;
};

namespace {

template <class Stream>
awaitable<std::expected<void, TransportError>> request_head_on(Stream& stream, BodyReader::State& s,
                                                               const bhttp::request<bhttp::string_body>& request) {
    auto written = co_await write_request(stream, request, s.timing);
    if (!written) co_return written;
    co_return co_await read_head(stream, s.buffer, s.parser, s.timing);
}

awaitable<std::expected<void, TransportError>> request_head(BodyReader::State& s,
                                                            const bhttp::request<bhttp::string_body>& request) {
    if (s.connection->secure) co_return co_await request_head_on(*s.connection->secure, s, request);
    co_return co_await request_head_on(*s.connection->plain, s, request);
}

// One hop of a download: connects, sends the GET and reads the answer's head.
awaitable<Result<std::unique_ptr<BodyReader::State>>> open_hop(const Target& target, const Exchange& x) {
    const auto request = make_request(target, x);
    auto chosen = net::route(target);
    if (!chosen) co_return failure(std::move(chosen.error()));
    auto state = std::make_unique<BodyReader::State>(x.purpose);
    state->timing = x.timing;
    state->connection = std::make_unique<Connection>(co_await asio::this_coro::executor, target.tls);
    Connection& c = *state->connection;
    state->tally.connection = &c;
    auto opened = co_await asio::co_spawn(c.strand, open(c, *chosen, target, x.timing), use_awaitable);
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    auto& parser = state->parser;
    parser.header_limit(header_limit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the caller keeps its own limit
    auto got = co_await asio::co_spawn(c.strand, request_head(*state, request), use_awaitable);
    if (!got) co_return std::unexpected(std::move(got.error()));
    state->head = head_of(parser);
    // The body's bytes are read a buffer's worth at a time, in pieces as large as the stream gives.
    state->buffer.reserve(body_read_size);
    co_return state;
}

awaitable<Result<std::unique_ptr<BodyReader::State>>> guarded_open_hop(const Target& target, const Exchange& x) {
    std::string message;
    try {
        co_return co_await open_hop(target, x);
    } catch (const std::exception& e) {
        message = e.what();
    }
    co_return failure(std::move(message));
}

template <class Stream>
awaitable<BodyReader::Piece> read_body(Stream& stream, BodyReader::State& s, std::span<char> into) {
    BodyReader::Piece piece;
    auto& parser = s.parser;
    while (piece.size < into.size() && !parser.is_done()) {
        const std::size_t room = into.size() - piece.size;
        parser.get().body().data = into.data() + piece.size;
        parser.get().body().size = room;
        s.timing.arm(lowest(stream));
        auto [ec, n] = co_await bhttp::async_read_some(stream, s.buffer, parser, use_tuple);
        (void)n;
        piece.size += room - parser.get().body().size;
        parser.get().body().data = nullptr;
        if (ec && !lowest(stream).socket().is_open()) {
            // Closed under the read (a time-out): counted now, and the counters' descriptor, which
            // keeps the socket open, goes now rather than when the caller drops this download.
            s.tally.settle();
            s.connection->counters.reset();
        }
        if (ec == bhttp::error::need_buffer) continue;  // the buffer is full
        if (ec && truncated(ec) && parser.need_eof()) {
            // A body that ends with the connection; a peer closing without TLS close_notify still ends it.
            error_code eof_ec;
            parser.put_eof(eof_ec);
            if (!eof_ec) break;
        }
        if (ec) {
            piece.error = body_error(ec, s.timing, s.head.status);
            co_return piece;
        }
    }
    piece.done = parser.is_done();
    co_return piece;
}

awaitable<BodyReader::Piece> read_on(BodyReader::State& s, std::span<char> into) {
    try {
        if (s.connection->secure) co_return co_await read_body(*s.connection->secure, s, into);
        co_return co_await read_body(*s.connection->plain, s, into);
    } catch (const std::exception& e) {
        BodyReader::Piece piece;
        piece.error = TransportError{std::string("read body: ") + e.what(), TransportError::Stage::body, s.head.status};
        co_return piece;
    }
}

}  // namespace

BodyReader::BodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

const Response& BodyReader::head() const { return state_->head; }

std::optional<std::uint64_t> BodyReader::content_length() const {
    auto length = state_->parser.content_length();
    if (!length) return std::nullopt;
    return std::uint64_t(*length);
}

awaitable<BodyReader::Piece> BodyReader::read(std::span<char> buffer) {
    if (state_->parser.is_done() || buffer.empty()) co_return Piece{0, state_->parser.is_done(), std::nullopt};
    co_return co_await asio::co_spawn(state_->connection->strand, read_on(*state_, buffer), use_awaitable);
}

awaitable<Result<Response>> send(Request request) {
    auto target = net::parse_target(request.url, net::Schemes::http);
    if (!target) co_return failure(std::move(target.error()));
    if (!is_token(request.method)) co_return failure("invalid request method");
    if (auto invalid = invalid_header(request.headers)) co_return std::unexpected(std::move(*invalid));
    Exchange x;
    x.method = std::move(request.method);
    x.headers = std::move(request.headers);
    x.body = std::move(request.body);
    x.purpose = request.purpose;
    if (request.timeout) x.timing.deadline = Clock::now() + *request.timeout;
    else if (request.inactivity_timeout) x.timing.inactivity = *request.inactivity_timeout;
    co_return co_await guarded_fetch(*target, x, true);
}

awaitable<Result<BodyReader>> open_download(std::string url, DownloadOptions options) {
    if (auto invalid = invalid_header(options.headers)) co_return std::unexpected(std::move(*invalid));
    Exchange x;
    x.method = "GET";
    x.headers = std::move(options.headers);
    x.timing.inactivity = options.inactivity_timeout;
    x.purpose = net::Purpose::bundles;

    urls::url current;
    for (int hop = 0;; ++hop) {
        auto target = net::parse_target(url, net::Schemes::http);
        if (!target) co_return failure(std::move(target.error()));
        if (options.https_only && !target->tls) co_return failure("refused a non-https URL");
        current = urls::url(*urls::parse_uri(url));  // parse_target accepted it

        auto opened = co_await guarded_open_hop(*target, x);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        const Response& head = (*opened)->head;
        // A redirect's body is not wanted: the next hop follows its Location.
        const Header* location = find_header(head, "Location");
        if (!is_redirect(head.status) || !location) co_return BodyReader(std::move(*opened));
        if (hop >= options.max_redirects) co_return failure("too many redirects");
        auto reference = urls::parse_uri_reference(location->value);
        if (!reference) co_return failure("invalid redirect location");
        urls::url next;
        if (!urls::resolve(current, *reference, next)) co_return failure("invalid redirect location");
        next.remove_fragment();
        url = std::string(next.buffer());
    }
}

awaitable<Result<Response>> download(std::string url, DownloadOptions options) {
    const std::size_t limit = options.body_limit;
    auto opened = co_await open_download(std::move(url), std::move(options));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    Response response = opened->head();
    const auto too_large = [&response] {
        return std::unexpected(
            TransportError{"read body: body too large", TransportError::Stage::body, response.status});
    };
    const auto announced = opened->content_length();
    if (announced && *announced > limit) co_return too_large();
    if (announced) response.body.reserve(std::size_t(*announced));
    for (;;) {
        const std::size_t before = response.body.size();
        const std::size_t piece_size = std::size_t(body_read_size);
        response.body.resize(before + piece_size);
        auto piece = co_await opened->read(std::span<char>(response.body.data() + before, piece_size));
        response.body.resize(before + piece.size);
        if (response.body.size() > limit) co_return too_large();
        if (piece.error) co_return std::unexpected(std::move(*piece.error));
        if (piece.done) co_return response;
    }
}

const Header* find_header(const Response& response, std::string_view name) {
    for (const auto& h : response.headers)
        if (beast::iequals(h.name, name)) return &h;
    return nullptr;
}

std::string loggable_url(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        // Not a URL the client would fetch: shown up to any query, without what looks like user information.
        const auto cut = url.find_first_of("?#");
        std::string shown(url.substr(0, cut));
        if (auto scheme_end = shown.find("://"); scheme_end != std::string::npos) {
            const auto authority = scheme_end + 3;
            const auto at = shown.find('@', authority);
            if (at != std::string::npos && at < shown.find('/', authority)) shown.erase(authority, at + 1 - authority);
        }
        return cut != std::string_view::npos && url[cut] == '?' ? shown + "?\u2026" : shown;
    }
    std::string shown;
    if (parsed->has_scheme()) shown += std::string(parsed->scheme()) + ":";
    if (parsed->has_authority()) {
        shown += "//" + std::string(parsed->encoded_host_and_port());
    }
    shown += std::string(parsed->encoded_path());
    if (parsed->has_query()) shown += "?\u2026";
    return shown;
}

}  // namespace velkari::support::http
