#include "support/docker/client.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "support/async/receive_until.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/form.hpp"
#include "support/docker/detail.hpp"
#include "support/log/log.hpp"
#include "support/net/usage.hpp"

namespace velkari::support::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
using async::use_awaitable;
using async::use_tuple;
namespace http = beast::http;
namespace json = boost::json;
namespace urls = boost::urls;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local>;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::string_view multiplexed_type = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view raw_type = "application/vnd.docker.raw-stream";
// Buffered answers (lists, inspections) are small; this only stops a runaway peer.
constexpr std::size_t buffered_limit = std::size_t(64) << 20;
using detail::item_limit;
using detail::make_error;

std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::invalid_address: return "InvalidAddress";
        case Error::Kind::connect: return "Connect";
        case Error::Kind::timeout: return "Timeout";
        case Error::Kind::io: return "Io";
        case Error::Kind::status: return "Status";
        case Error::Kind::malformed: return "Malformed";
        case Error::Kind::stream: return "Stream";
    }
    return "Unknown";
}

// An identifier as exactly one path segment.
std::string segment(std::string_view id) { return urls::encode(id, urls::pchars); }

std::string with_query(std::string path, const Headers& params) {
    char sep = '?';
    for (const auto& [k, v] : params) {
        path += sep;
        path += codec::form_encode(k);
        path += '=';
        path += codec::form_encode(v);
        sep = '&';
    }
    return path;
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// "2 minutes", "30 seconds", "500 ms".
std::string span_text(std::chrono::steady_clock::duration span) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    if (ms > 0 && ms % 60'000 == 0) return ms == 60'000 ? "1 minute" : fmt::format("{} minutes", ms / 60'000);
    if (ms % 1000 == 0) return ms == 1000 ? "1 second" : fmt::format("{} seconds", ms / 1000);
    return fmt::format("{} ms", ms);
}

Error error_from(boost::system::error_code ec, std::string_view during) {
    if (ec == beast::error::timeout) return make_error(Error::Kind::timeout, std::string(during) + ": timed out");
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return make_error(Error::Kind::malformed, std::string(during) + ": " + ec.message());
    return make_error(Error::Kind::io, std::string(during) + ": " + ec.message());
}

// One request on its own connection, with the answer's head read.
struct Exchange {
    // `ex` is the strand the request runs on (see on_own_strand).
    explicit Exchange(asio::any_io_executor ex) : stream(std::move(ex)) {}
    Stream stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Where the parser puts the body's bytes; left uninitialised, so an idle log stream does not
    // keep it resident.
    static constexpr std::size_t piece_size = 16 * 1024;
    std::unique_ptr<char[]> piece{new char[piece_size]};

    unsigned status() const { return parser.get().result_int(); }
    std::string header(http::field f) const { return std::string(parser.get()[f]); }
};

struct Answer {
    unsigned status = 0;
    std::string reason;
    std::string content_type;
    std::string api_version;
    std::string body;
};

bool success(unsigned status) { return status >= 200 && status < 300; }

}  // namespace

struct Client::State {
    std::string socket_path;
    std::chrono::steady_clock::duration timeout{};
    std::chrono::steady_clock::duration pull_progress_limit{};
    mutable std::mutex mutex;
    std::optional<std::string> version;
};

namespace {

awaitable<Result<std::unique_ptr<Exchange>>> begin(const Client::State& s, http::verb verb, std::string target,
                                                   std::optional<std::string> body, Headers headers) {
    auto x = std::make_unique<Exchange>(co_await asio::this_coro::executor);
    x->stream.expires_after(s.timeout);
    local::endpoint endpoint(s.socket_path);
    auto [cec] = co_await x->stream.async_connect(endpoint, use_tuple);
    if (cec) {
        if (cec == beast::error::timeout)
            co_return std::unexpected(
                make_error(Error::Kind::timeout, "connecting to " + s.socket_path + ": timed out"));
        co_return std::unexpected(
            make_error(Error::Kind::connect, "cannot connect to " + s.socket_path + ": " + cec.message()));
    }

    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "docker");
    for (auto& [name, value] : headers) req.set(name, value);
    if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*body);
    }
    req.prepare_payload();
    auto [wec, written] = co_await http::async_write(x->stream, req, use_tuple);
    (void)written;
    if (wec) co_return std::unexpected(error_from(wec, "sending the request"));

    x->parser.body_limit(boost::none);
    // Each read asks the socket for the buffer's free room, at least 512 bytes: without room a
    // container listing of a few kilobytes took a read and a scheduler trip per 512 bytes.
    x->buffer.reserve(Exchange::piece_size);
    auto [hec, read] = co_await http::async_read_header(x->stream, x->buffer, x->parser, use_tuple);
    (void)read;
    if (hec) co_return std::unexpected(error_from(hec, "reading the answer"));
    co_return x;
}

// Appends the next piece of the body; false once the body has ended.
awaitable<Result<bool>> read_piece(Exchange& x, std::string& into) {
    if (x.parser.is_done()) co_return false;
    x.parser.get().body().data = x.piece.get();
    x.parser.get().body().size = Exchange::piece_size;
    auto taken = [&] { return Exchange::piece_size - x.parser.get().body().size; };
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

awaitable<Result<void>> read_rest(Exchange& x, std::string& body) {
    for (;;) {
        auto more = co_await read_piece(x, body);
        if (!more) co_return std::unexpected(more.error());
        if (!*more) co_return Result<void>{};
        if (body.size() > buffered_limit)
            co_return std::unexpected(make_error(Error::Kind::malformed, "answer too large"));
    }
}

Answer head_of(const Exchange& x) {
    Answer a;
    a.status = x.status();
    a.reason = std::string(x.parser.get().reason());
    a.content_type = x.header(http::field::content_type);
    a.api_version = std::string(x.parser.get()["Api-Version"]);
    return a;
}

awaitable<Result<Answer>> request(const Client::State& s, http::verb verb, std::string target,
                                  std::optional<std::string> body, Headers headers) {
    auto x = co_await begin(s, verb, std::move(target), std::move(body), std::move(headers));
    if (!x) co_return std::unexpected(x.error());
    Answer a = head_of(**x);
    if (auto r = co_await read_rest(**x, a.body); !r) co_return std::unexpected(r.error());
    co_return a;
}

Error status_error(const Answer& a) {
    return make_error(Error::Kind::status, detail::engine_message(a.body, a.reason), a.status);
}

awaitable<Result<std::string>> negotiate(const std::shared_ptr<Client::State>& s) {
    {
        std::lock_guard lock(s->mutex);
        if (s->version) co_return *s->version;
    }
    std::optional<std::string> no_body;
    Headers no_headers;
    auto a = co_await request(*s, http::verb::get, "/_ping", std::move(no_body), std::move(no_headers));
    if (!a) co_return std::unexpected(a.error());
    std::string chosen = detail::choose_version(a->api_version);
    log::debug(log::targets::docker, "Engine API version {} (engine reports '{}')", chosen, a->api_version);
    std::lock_guard lock(s->mutex);
    if (!s->version) s->version = chosen;
    co_return *s->version;
}

std::string current_version(const Client::State& s) {
    std::lock_guard lock(s.mutex);
    return s.version.value_or(std::string(api_version));
}

awaitable<Result<std::string>> versioned(const std::shared_ptr<Client::State>& s, std::string_view path) {
    auto v = co_await negotiate(s);
    if (!v) co_return std::unexpected(v.error());
    co_return "/v" + *v + std::string(path);
}

std::string config_body(const ContainerConfig& c) {
    json::object body;
    body["Image"] = c.image;
    json::object labels;
    for (const auto& [k, v] : c.labels) labels[k] = v;
    body["Labels"] = std::move(labels);
    if (c.cmd) {
        json::array cmd;
        for (const auto& word : *c.cmd) cmd.emplace_back(word);
        body["Cmd"] = std::move(cmd);
    }
    json::object host;
    json::array binds;
    for (const auto& b : c.binds) binds.emplace_back(b);
    host["Binds"] = std::move(binds);
    host["NetworkMode"] = c.network_mode;
    json::object restart;
    restart["Name"] = c.restart_policy.name;
    restart["MaximumRetryCount"] = c.restart_policy.maximum_retry_count;
    host["RestartPolicy"] = std::move(restart);
    host["Privileged"] = c.privileged;
    body["HostConfig"] = std::move(host);
    return json::serialize(body);
}

}  // namespace

std::string to_string(const Error& e) {
    switch (e.kind) {
        case Error::Kind::status: return fmt::format("Docker responded with status code {}: {}", e.status, e.message);
        case Error::Kind::invalid_address: return "Invalid engine address: " + e.message;
        case Error::Kind::connect: return "Error connecting to the engine: " + e.message;
        case Error::Kind::timeout: return "Engine request timed out: " + e.message;
        case Error::Kind::io: return "Error talking to the engine: " + e.message;
        case Error::Kind::malformed: return "Malformed answer from the engine: " + e.message;
        case Error::Kind::stream: return "Engine stream error: " + e.message;
    }
    return e.message;
}

std::string debug_string(const Error& e) {
    json::string quoted(e.message);
    return fmt::format("DockerError {{ kind: {}, status: {}, message: {} }}", kind_name(e.kind), e.status,
                       json::serialize(quoted));
}

std::string local_host(const char* docker_host) {
    if (docker_host && std::string_view(docker_host).starts_with("unix://")) return docker_host;
    return std::string(default_host);
}

std::string registry_auth_header(std::string_view username, std::string_view password,
                                 std::string_view server_address) {
    json::object creds;
    creds["username"] = username;
    creds["password"] = password;
    creds["auth"] = nullptr;
    creds["email"] = nullptr;
    creds["serveraddress"] = server_address;
    creds["identitytoken"] = nullptr;
    creds["registrytoken"] = nullptr;
    std::string encoded = codec::base64_encode(json::serialize(creds));
    for (char& c : encoded) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return encoded;
}

Result<Client> Client::connect_unix(std::string_view host, std::chrono::steady_clock::duration timeout,
                                    std::chrono::steady_clock::duration progress_limit) {
    constexpr std::string_view scheme = "unix://";
    if (!host.starts_with(scheme))
        return std::unexpected(
            make_error(Error::Kind::invalid_address, "'" + std::string(host) + "' is not a unix:// address"));
    std::string path(host.substr(scheme.size()));
    if (path.empty()) return std::unexpected(make_error(Error::Kind::invalid_address, "the socket path is empty"));
    if (path.find('\0') != std::string::npos)
        return std::unexpected(make_error(Error::Kind::invalid_address, "the socket path contains a NUL character"));
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(make_error(Error::Kind::invalid_address, "the socket path '" + path + "' is too long"));
    auto state = std::make_shared<State>();
    state->socket_path = std::move(path);
    state->timeout = timeout;
    state->pull_progress_limit = progress_limit;
    return Client(std::move(state));
}

Result<Client> Client::connect_with_local_defaults() {
    return connect_unix(local_host(std::getenv("DOCKER_HOST")), default_timeout);
}

const std::string& Client::socket_path() const { return state_->socket_path; }

std::optional<std::string> Client::negotiated_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
}

// A GET of the versioned path with the query; the body of a successful answer.
static awaitable<Result<std::string>> get_body(std::shared_ptr<Client::State> state_, std::string suffix,
                                               Headers query) {
    auto path = co_await versioned(state_, suffix);
    if (!path) co_return std::unexpected(path.error());
    std::optional<std::string> no_body;
    Headers no_headers;
    auto a =
        co_await request(*state_, http::verb::get, with_query(*path, query), std::move(no_body), std::move(no_headers));
    if (!a) co_return std::unexpected(a.error());
    if (!success(a->status)) co_return std::unexpected(status_error(*a));
    co_return std::move(a->body);
}

// A GET whose answer is one JSON object; members the engine left out, or gave as other than
// text, read as empty.
static awaitable<Result<json::object>> get_object(std::shared_ptr<Client::State> state_, std::string suffix) {
    Headers no_query;
    auto body = co_await get_body(state_, std::move(suffix), std::move(no_query));
    if (!body) co_return std::unexpected(body.error());
    boost::system::error_code ec;
    json::value parsed = json::parse(*body, ec);
    if (ec || !parsed.is_object()) co_return std::unexpected(make_error(Error::Kind::malformed, "not a JSON object"));
    co_return std::move(parsed.get_object());
}

static std::string text_member(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

static awaitable<Result<EngineVersion>> version_here(std::shared_ptr<Client::State> state_) {
    auto o = co_await get_object(state_, "/version");
    if (!o) co_return std::unexpected(o.error());
    co_return EngineVersion{text_member(*o, "Version"), text_member(*o, "ApiVersion")};
}

static awaitable<Result<EngineInfo>> info_here(std::shared_ptr<Client::State> state_) {
    auto o = co_await get_object(state_, "/info");
    if (!o) co_return std::unexpected(o.error());
    co_return EngineInfo{text_member(*o, "DockerRootDir"), text_member(*o, "LoggingDriver")};
}

static awaitable<Result<std::vector<ContainerSummary>>> list_containers_here(std::shared_ptr<Client::State> state_,
                                                                             ListOptions options) {
    Headers query{{"all", std::string(bool_text(options.all))},
                  {"size", std::string(bool_text(options.size))},
                  {"filters", options.filters}};
    auto body = co_await get_body(state_, "/containers/json", std::move(query));
    if (!body) co_return std::unexpected(body.error());
    co_return detail::parse_container_list(*body);
}

static awaitable<Result<ContainerInspect>> inspect_container_here(std::shared_ptr<Client::State> state_,
                                                                  std::string id) {
    Headers no_query;
    auto body = co_await get_body(state_, "/containers/" + segment(id) + "/json", std::move(no_query));
    if (!body) co_return std::unexpected(body.error());
    co_return detail::parse_inspection(std::move(*body));
}

static awaitable<Result<CreatedContainer>> create_container_here(std::shared_ptr<Client::State> state_,
                                                                 std::string name, ContainerConfig config) {
    Headers query{{"name", name}};
    auto path = co_await versioned(state_, "/containers/create");
    if (!path) co_return std::unexpected(path.error());
    std::optional<std::string> body = config_body(config);
    Headers no_headers;
    auto a =
        co_await request(*state_, http::verb::post, with_query(*path, query), std::move(body), std::move(no_headers));
    if (!a) co_return std::unexpected(a.error());
    if (!success(a->status)) co_return std::unexpected(status_error(*a));
    co_return detail::parse_created(a->body);
}

namespace {

awaitable<Result<void>> simple_post(std::shared_ptr<Client::State> s, std::string path_suffix, http::verb verb,
                                    Headers query) {
    auto path = co_await versioned(s, path_suffix);
    if (!path) co_return std::unexpected(path.error());
    std::optional<std::string> no_body;
    Headers no_headers;
    auto a = co_await request(*s, verb, with_query(*path, query), std::move(no_body), std::move(no_headers));
    if (!a) co_return std::unexpected(a.error());
    if (!success(a->status) && a->status != 304) co_return std::unexpected(status_error(*a));
    co_return Result<void>{};
}

}  // namespace

static awaitable<Result<void>> start_container_here(std::shared_ptr<Client::State> state_, std::string id) {
    Headers none;
    co_return co_await simple_post(state_, "/containers/" + segment(id) + "/start", http::verb::post, std::move(none));
}

static awaitable<Result<void>> stop_container_here(std::shared_ptr<Client::State> state_, std::string id) {
    Headers none;
    co_return co_await simple_post(state_, "/containers/" + segment(id) + "/stop", http::verb::post, std::move(none));
}

static awaitable<Result<void>> remove_container_here(std::shared_ptr<Client::State> state_, std::string id,
                                                     RemoveOptions options) {
    Headers query{{"v", std::string(bool_text(options.v))},
                  {"force", std::string(bool_text(options.force))},
                  {"link", std::string(bool_text(options.link))}};
    co_return co_await simple_post(state_, "/containers/" + segment(id), http::verb::delete_, std::move(query));
}

static awaitable<Result<void>> remove_image_here(std::shared_ptr<Client::State> state_, std::string id) {
    Headers none;
    co_return co_await simple_post(state_, "/images/" + segment(id), http::verb::delete_, std::move(none));
}

static awaitable<Result<void>> create_image_here(std::shared_ptr<Client::State> state_, std::string from_image,
                                                 std::string registry_auth) {
    Headers query{{"fromImage", from_image}, {"fromSrc", ""}, {"repo", ""}, {"tag", ""},
                  {"platform", ""},          {"changes", ""}};
    auto path = co_await versioned(state_, "/images/create");
    if (!path) co_return std::unexpected(path.error());
    Headers headers{{"X-Registry-Auth", std::move(registry_auth)}};
    std::optional<std::string> no_body;
    auto x =
        co_await begin(*state_, http::verb::post, with_query(*path, query), std::move(no_body), std::move(headers));
    if (!x) co_return std::unexpected(x.error());
    Exchange& ex = **x;
    if (!success(ex.status())) {
        Answer a = head_of(ex);
        if (auto r = co_await read_rest(ex, a.body); !r) co_return std::unexpected(r.error());
        co_return std::unexpected(status_error(a));
    }
    // The layers the engine fetched count as the agent's data use, however the pull ends.
    struct Counted {
        detail::PullProgress progress;
        ~Counted() { net::count(net::Purpose::pulls, {0, progress.downloaded()}); }
    } counted;
    std::string pending;
    for (;;) {
        // The stream lasts as long as the pull, but each wait for more of it is bounded: Beast
        // closes the connection when the limit passes. The engine's own read of a silent registry
        // goes on; a later pull of the same image still works.
        ex.stream.expires_after(state_->pull_progress_limit);
        auto more = co_await read_piece(ex, pending);
        if (!more) {
            if (more.error().kind == Error::Kind::timeout)
                co_return std::unexpected(
                    make_error(Error::Kind::timeout,
                               "reading the pull progress: no progress for " + span_text(state_->pull_progress_limit)));
            co_return std::unexpected(more.error());
        }
        if (auto r = detail::check_progress_lines(pending, &counted.progress); !r) co_return std::unexpected(r.error());
        if (!*more) break;
        if (pending.size() > item_limit)
            co_return std::unexpected(make_error(Error::Kind::malformed, "a progress line is too long"));
    }
    if (auto r = detail::check_progress_line(pending, &counted.progress); !r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

// --- Log streams ---

struct LogStream::State {
    // The frames of one read, handed over together: a busy log costs one hand-over between the
    // reader and the consumer per read instead of one per line. nullopt: the stream ended.
    using Item = Result<std::optional<std::vector<LogChunk>>>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

    State(asio::any_io_executor ex, std::unique_ptr<Exchange> x, bool mux)
        : strand(x->stream.get_executor()), exchange(std::move(x)), multiplexed(mux), channel(ex, 2) {}

    // The connection's strand: the reader and the closing of the connection run on it.
    asio::any_io_executor strand;
    std::unique_ptr<Exchange> exchange;
    bool multiplexed;
    Channel channel;
    // Touched only by the consumer: the chunks of the last item not yet given out, and whether
    // the stream has ended.
    std::vector<LogChunk> ready;
    std::size_t next_ready = 0;
    bool finished = false;
};

namespace {

// Takes a socket out of the reactor while nothing reads it, its descriptor kept open, and puts it
// back when destroyed. The reactor watches a socket edge-triggered for as long as it is
// registered: an engine that writes a log line at a time into a connection nobody reads at the
// moment wakes a worker for nearly every line.
class ParkedSocket {
public:
    explicit ParkedSocket(local::socket& socket) : socket_(socket) {
        boost::system::error_code ec;
        fd_ = socket_.release(ec);
        if (ec) fd_ = -1;
    }
    ParkedSocket(const ParkedSocket&) = delete;
    ParkedSocket& operator=(const ParkedSocket&) = delete;
    ~ParkedSocket() {
        if (fd_ < 0) return;
        boost::system::error_code ec;
        socket_.assign(local{}, fd_, ec);
        if (ec) ::close(fd_);
    }

private:
    local::socket& socket_;
    int fd_ = -1;
};

awaitable<void> read_log(std::shared_ptr<LogStream::State> s) {
    using Item = LogStream::State::Item;
    auto send = [&s](Item item) -> awaitable<bool> {
        // With room in the channel the item goes in directly (a failed try leaves it untouched);
        // only a full channel costs a suspension, and the connection rests meanwhile.
        if (s->channel.try_send(boost::system::error_code{}, std::move(item))) co_return true;
        ParkedSocket parked(s->exchange->stream.socket());
        boost::system::error_code none;
        auto [ec] = co_await s->channel.async_send(none, std::move(item), use_tuple);
        co_return !ec;
    };
    std::string pending;
    std::size_t start = 0;
    // A closed channel: the consumer has gone, and nobody takes what would be read.
    while (s->channel.is_open()) {
        auto more = co_await read_piece(*s->exchange, pending);
        if (!more) {
            Item failed(std::unexpected(more.error()));
            co_await send(std::move(failed));
            break;
        }
        bool ok = true;
        if (!s->multiplexed) {
            if (!pending.empty()) {
                std::vector<LogChunk> chunks;
                chunks.push_back(LogChunk{StreamKind::console, std::move(pending)});
                pending.clear();
                ok = co_await send(Item(std::move(chunks)));
            }
        } else {
            std::vector<LogChunk> chunks;
            std::optional<Error> bad_frame;
            for (;;) {
                auto frame = detail::take_log_frame(pending, start);
                if (!frame) {
                    bad_frame = frame.error();
                    break;
                }
                if (!*frame) break;
                chunks.push_back(std::move(**frame));
            }
            detail::drop_taken_frames(pending, start);
            // The lines before a bad frame still count.
            if (!chunks.empty()) ok = co_await send(Item(std::move(chunks)));
            if (ok && bad_frame) {
                co_await send(Item(std::unexpected(std::move(*bad_frame))));
                ok = false;
            }
        }
        if (!ok) break;
        if (!*more) {
            Item last =
                pending.size() > start
                    ? Item(std::unexpected(make_error(Error::Kind::malformed, "the log stream ended inside a frame")))
                    : Item(std::optional<std::vector<LogChunk>>{});
            co_await send(std::move(last));
            break;
        }
    }
    // Every way out has sent its last item (the end or an error), which ends the stream for the
    // consumer, or found the consumer gone. The channel is not closed here: in this Asio, closing a
    // channel drops the items still buffered in it, which would lose the last lines of a stream and
    // its error. The connection is: nothing reads it any more.
    boost::system::error_code ignored;
    s->exchange->stream.socket().close(ignored);
}

}  // namespace

LogStream::LogStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&& other) noexcept {
    if (this != &other) {
        LogStream dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

LogStream::~LogStream() {
    if (!state_) return;
    // Closed first, so that every later send fails at once; then cancelled, which wakes a reader
    // already waiting for room (in Boost 1.81 a close completes only the waits to receive).
    state_->channel.close();
    state_->channel.cancel();
    // A pending read ends when the socket closes. A resting connection is out of the reactor and
    // has no descriptor to close here: its reader closes it once it wakes.
    asio::post(state_->strand, [s = state_] {
        boost::system::error_code ignored;
        s->exchange->stream.socket().close(ignored);
    });
}

namespace {

// The next item, or nothing once max_wait has passed (see receive_until).
awaitable<std::optional<std::tuple<boost::system::error_code, LogStream::State::Item>>> race_for_item(
    std::shared_ptr<LogStream::State> state, std::chrono::steady_clock::duration max_wait) {
    co_return co_await support::async::receive_until<LogStream::State::Item>(state->channel,
                                                                             std::chrono::steady_clock::now() +
                                                                                 max_wait);
}

}  // namespace

awaitable<Result<LogStream::Event>> LogStream::next(std::optional<std::chrono::steady_clock::duration> max_wait) {
    Event event;
    if (!state_) co_return event;
    State& s = *state_;
    if (s.next_ready < s.ready.size()) {
        event.type = Event::Type::chunk;
        event.chunk = std::move(s.ready[s.next_ready++]);
        co_return event;
    }
    s.ready.clear();
    s.next_ready = 0;
    if (s.finished) co_return event;
    boost::system::error_code ec;
    State::Item item;
    // An item already waiting is taken without arming a timer: a busy log stream would otherwise
    // pay for a timer and a parallel group per read.
    bool ready = false;
    s.channel.try_receive([&](boost::system::error_code e, State::Item i) {
        ec = e;
        item = std::move(i);
        ready = true;
    });
    if (!ready && !max_wait) {
        std::tie(ec, item) = co_await s.channel.async_receive(use_tuple);
    } else if (!ready) {
        auto race = race_for_item(state_, *max_wait);
        auto received = co_await support::async::on_own_strand(std::move(race));
        if (!received) {
            event.type = Event::Type::timeout;
            co_return event;
        }
        std::tie(ec, item) = std::move(*received);
    }
    if (ec) {  // closed after the last item
        s.finished = true;
        co_return event;
    }
    if (!item) {
        s.finished = true;
        co_return std::unexpected(item.error());
    }
    if (!*item || (*item)->empty()) {
        s.finished = true;
        co_return event;
    }
    s.ready = std::move(**item);
    event.type = Event::Type::chunk;
    event.chunk = std::move(s.ready[s.next_ready++]);
    co_return event;
}

static awaitable<Result<LogStream>> logs_here(std::shared_ptr<Client::State> state_, std::string id,
                                              LogsOptions options) {
    Headers query{{"follow", std::string(bool_text(options.follow))},
                  {"stdout", std::string(bool_text(options.show_stdout))},
                  {"stderr", std::string(bool_text(options.show_stderr))},
                  {"since", std::to_string(options.since)},
                  {"until", std::to_string(options.until)},
                  {"timestamps", std::string(bool_text(options.timestamps))},
                  {"tail", options.tail}};
    auto path = co_await versioned(state_, "/containers/" + segment(id) + "/logs");
    if (!path) co_return std::unexpected(path.error());
    Headers none;
    std::optional<std::string> no_body;
    auto x = co_await begin(*state_, http::verb::get, with_query(*path, query), std::move(no_body), std::move(none));
    if (!x) co_return std::unexpected(x.error());
    if (!success((*x)->status())) {
        Answer a = head_of(**x);
        if (auto r = co_await read_rest(**x, a.body); !r) co_return std::unexpected(r.error());
        co_return std::unexpected(status_error(a));
    }
    std::string type = (*x)->header(http::field::content_type);
    bool multiplexed;
    if (type.starts_with(multiplexed_type)) {
        multiplexed = true;
    } else if (type.starts_with(raw_type) && detail::version_at_least(current_version(*state_), 1, 42)) {
        multiplexed = false;
    } else if (options.tty) {
        multiplexed = !*options.tty;
    } else {
        auto inspected = co_await inspect_container_here(state_, id);
        if (!inspected) co_return std::unexpected(inspected.error());
        multiplexed = !inspected->tty;
    }
    (*x)->stream.expires_never();
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<LogStream::State>(ex, std::move(*x), multiplexed);
    asio::co_spawn(state->strand, read_log(state), [](std::exception_ptr e) {
        if (e) log::error(log::targets::docker, "Log stream reader failed");
    });
    co_return LogStream(std::move(state));
}

// Each request runs on a strand of its own: Beast's stream time-out timer and the stream's reads
// complete on the awaiting coroutine's executor, which must not run them on two threads at once.
using async::on_own_strand;

awaitable<Result<EngineVersion>> Client::version() { co_return co_await on_own_strand(version_here(state_)); }

awaitable<Result<EngineInfo>> Client::info() { co_return co_await on_own_strand(info_here(state_)); }

awaitable<Result<std::vector<ContainerSummary>>> Client::list_containers(ListOptions options) {
    co_return co_await on_own_strand(list_containers_here(state_, std::move(options)));
}

awaitable<Result<ContainerInspect>> Client::inspect_container(std::string id) {
    co_return co_await on_own_strand(inspect_container_here(state_, std::move(id)));
}

awaitable<Result<CreatedContainer>> Client::create_container(std::string name, ContainerConfig config) {
    co_return co_await on_own_strand(create_container_here(state_, std::move(name), std::move(config)));
}

awaitable<Result<void>> Client::start_container(std::string id) {
    co_return co_await on_own_strand(start_container_here(state_, std::move(id)));
}

awaitable<Result<void>> Client::stop_container(std::string id) {
    co_return co_await on_own_strand(stop_container_here(state_, std::move(id)));
}

awaitable<Result<void>> Client::remove_container(std::string id, RemoveOptions options) {
    co_return co_await on_own_strand(remove_container_here(state_, std::move(id), std::move(options)));
}

awaitable<Result<void>> Client::remove_image(std::string id) {
    co_return co_await on_own_strand(remove_image_here(state_, std::move(id)));
}

awaitable<Result<void>> Client::create_image(std::string from_image, std::string registry_auth) {
    co_return co_await on_own_strand(create_image_here(state_, std::move(from_image), std::move(registry_auth)));
}

awaitable<Result<LogStream>> Client::logs(std::string id, LogsOptions options) {
    co_return co_await on_own_strand(logs_here(state_, std::move(id), std::move(options)));
}

}  // namespace velkari::support::docker
