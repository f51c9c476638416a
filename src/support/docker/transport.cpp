#include "support/docker/transport.hpp"

#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/docker/detail.hpp"

namespace velkari::support::docker::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using async::use_tuple;
using local = asio::local::stream_protocol;

namespace {

// Buffered answers (lists, inspections) are small; this only stops a runaway peer.
constexpr std::size_t buffered_limit = std::size_t(64) << 20;

Error error_from(boost::system::error_code ec, std::string_view during) {
    if (ec == beast::error::timeout) return make_error(Error::Kind::timeout, std::string(during) + ": timed out");
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return make_error(Error::Kind::malformed, std::string(during) + ": " + ec.message());
    return make_error(Error::Kind::io, std::string(during) + ": " + ec.message());
}

http::verb verb_of(Verb verb) {
    switch (verb) {
        case Verb::get: return http::verb::get;
        case Verb::post: return http::verb::post;
        case Verb::delete_: return http::verb::delete_;
    }
    return http::verb::get;
}

}  // namespace

struct Connection::Impl {
    // `ex` is the strand the request runs on.
    explicit Impl(asio::any_io_executor ex) : strand(ex), stream(std::move(ex)) {}
    asio::any_io_executor strand;
    beast::basic_stream<local> stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Where the parser puts the body's bytes; left uninitialised, so an idle log stream does not
    // keep it resident.
    static constexpr std::size_t piece_size = 16 * 1024;
    std::unique_ptr<char[]> piece{new char[piece_size]};
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

unsigned Connection::status() const { return impl_->parser.get().result_int(); }
std::string Connection::reason() const { return std::string(impl_->parser.get().reason()); }
std::string Connection::content_type() const { return std::string(impl_->parser.get()[http::field::content_type]); }
std::string Connection::api_version() const { return std::string(impl_->parser.get()["Api-Version"]); }

void Connection::expires_after(std::chrono::steady_clock::duration span) { impl_->stream.expires_after(span); }
void Connection::expires_never() { impl_->stream.expires_never(); }
const asio::any_io_executor& Connection::strand() const { return impl_->strand; }

void Connection::close() {
    boost::system::error_code ignored;
    impl_->stream.socket().close(ignored);
}

awaitable<Result<bool>> Connection::read_piece(std::string& into) {
    Impl& x = *impl_;
    if (x.parser.is_done()) co_return false;
    x.parser.get().body().data = x.piece.get();
    x.parser.get().body().size = Impl::piece_size;
    auto taken = [&] { return Impl::piece_size - x.parser.get().body().size; };
    if (x.buffer.size() > 0) {
        // What an earlier read left in the buffer is parsed here, on past the ends of transfer
        // chunks: the engine sends a followed log one line per chunk, and a read of the stream
        // stops after one chunk, its completion queued through the scheduler (a trip per line).
        // Not eager in the read itself: that one would hold back the lines it has while it waits
        // for the rest of an unfinished chunk.
        boost::system::error_code pec;
        x.parser.eager(true);
        const std::size_t used = x.parser.put(x.buffer.data(), pec);
        x.parser.eager(false);
        x.buffer.consume(used);
        if (pec && pec != http::error::need_more && pec != http::error::need_buffer)
            co_return std::unexpected(error_from(pec, "reading the answer"));
        if (taken() > 0 || x.parser.is_done()) {
            into.append(x.piece.get(), taken());
            co_return true;
        }
    }
    auto [ec, n] = co_await http::async_read_some(x.stream, x.buffer, x.parser, use_tuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(error_from(ec, "reading the answer"));
    into.append(x.piece.get(), taken());
    co_return true;
}

awaitable<Result<void>> Connection::read_rest(std::string& body) {
    for (;;) {
        auto more = co_await read_piece(body);
        if (!more) co_return std::unexpected(more.error());
        if (!*more) co_return Result<void>{};
        if (body.size() > buffered_limit)
            co_return std::unexpected(make_error(Error::Kind::malformed, "answer too large"));
    }
}

Connection::Parked::Parked(Connection& connection) : impl_(*connection.impl_) {
    boost::system::error_code ec;
    fd_ = impl_.stream.socket().release(ec);
    if (ec) fd_ = -1;
}

Connection::Parked::~Parked() {
    if (fd_ < 0) return;
    boost::system::error_code ec;
    impl_.stream.socket().assign(local{}, fd_, ec);
    if (ec) ::close(fd_);
}

awaitable<Result<Connection>> send_request(std::string socket_path, std::chrono::steady_clock::duration timeout,
                                           Request request) {
    auto x = std::make_unique<Connection::Impl>(co_await asio::this_coro::executor);
    x->stream.expires_after(timeout);
    local::endpoint endpoint(socket_path);
    auto [cec] = co_await x->stream.async_connect(endpoint, use_tuple);
    if (cec) {
        if (cec == beast::error::timeout)
            co_return std::unexpected(make_error(Error::Kind::timeout, "connecting to " + socket_path + ": timed out"));
        co_return std::unexpected(
            make_error(Error::Kind::connect, "cannot connect to " + socket_path + ": " + cec.message()));
    }

    http::request<http::string_body> req{verb_of(request.verb), request.target, 11};
    req.set(http::field::host, "docker");
    for (auto& [name, value] : request.headers) req.set(name, value);
    if (request.body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*request.body);
    }
    req.prepare_payload();
    auto [wec, written] = co_await http::async_write(x->stream, req, use_tuple);
    (void)written;
    if (wec) co_return std::unexpected(error_from(wec, "sending the request"));

    x->parser.body_limit(boost::none);
    // Each read asks the socket for the buffer's free room, at least 512 bytes: without room a
    // container listing of a few kilobytes took a read and a scheduler trip per 512 bytes.
    x->buffer.reserve(Connection::Impl::piece_size);
    auto [hec, read] = co_await http::async_read_header(x->stream, x->buffer, x->parser, use_tuple);
    (void)read;
    if (hec) co_return std::unexpected(error_from(hec, "reading the answer"));
    co_return Connection(std::move(x));
}

}  // namespace velkari::support::docker::detail
