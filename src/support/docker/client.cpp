// The client's requests as a table of endpoints (endpoint.hpp), served by two generic functions:
// `perform` for the plain requests, `open` for the two whose answer is a stream, which their own
// readers take over (pull.cpp, log_stream.cpp). The connection itself: transport.cpp.
#include "support/docker/client.hpp"

#include <sys/un.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "support/codec/base64.hpp"
#include "support/docker/detail.hpp"
#include "support/docker/endpoint.hpp"
#include "support/docker/log_stream.hpp"
#include "support/docker/pull.hpp"

namespace velkari::support::docker {

namespace asio = boost::asio;
namespace json = boost::json;
using async::on_own_strand;
using detail::Accepted;
using detail::Endpoint;
using detail::Headers;
using detail::make_error;
using detail::Query;
using detail::Verb;

namespace {

// Has no default case, so compilers that check switches over enums can point out a kind added
// later without a name here.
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

// --- What the calls pass ---

struct None {};
struct Id {
    std::string id;
};
struct Removal {
    std::string id;
    RemoveOptions options;
};
// Split over two parts of the request: name goes into the query, config into the JSON body.
struct Creation {
    std::string name;
    ContainerConfig config;
};
struct Pull {
    std::string from_image;
    std::string registry_auth;
};
// options.tty is not sent to the engine: follow reads it to choose how the stream is framed.
struct Logs {
    std::string id;
    LogsOptions options;
};

// --- Queries, bodies and headers ---

std::string flag(bool b) { return b ? "true" : "false"; }

// Docker takes filters as a JSON map in text form. o.filters goes out unchanged, so the caller
// must have built that text already.
Query list_query(const ListOptions& o) {
    return {{"all", flag(o.all)}, {"size", flag(o.size)}, {"filters", o.filters}};
}

Query create_query(const Creation& c) { return {{"name", c.name}}; }

// Splits the flat ContainerConfig over the two levels of the engine's JSON: image, labels and
// command at the top, and binds, network, restart policy and privileges in HostConfig. Labels and
// binds are written even when they are empty.
std::optional<std::string> create_body(const Creation& creation) {
    const ContainerConfig& c = creation.config;
    json::object body;
    body["Image"] = c.image;
    json::object labels;
    for (const auto& [k, v] : c.labels) labels[k] = v;
    body["Labels"] = std::move(labels);
    // An absent command leaves Cmd out, and the engine then uses the image's own; a command that
    // is present but has no words is written as [].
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

Query remove_query(const Removal& r) {
    return {{"v", flag(r.options.v)}, {"force", flag(r.options.force)}, {"link", flag(r.options.link)}};
}

Query pull_query(const Pull& p) {
    return {{"fromImage", p.from_image}, {"fromSrc", ""}, {"repo", ""}, {"tag", ""}, {"platform", ""}, {"changes", ""}};
}

Headers pull_headers(const Pull& p) { return {{"X-Registry-Auth", p.registry_auth}}; }

Query logs_query(const Logs& l) {
    const LogsOptions& o = l.options;
    return {{"follow", flag(o.follow)},
            {"stdout", flag(o.show_stdout)},
            {"stderr", flag(o.show_stderr)},
            {"since", std::to_string(o.since)},
            {"until", std::to_string(o.until)},
            {"timestamps", flag(o.timestamps)},
            {"tail", o.tail}};
}

// --- Decoders ---

// An answer that is one JSON object; members the engine left out, or gave as other than text,
// read as empty.
Result<json::object> object_of(std::string_view body) {
    // The error-code overload reports bad syntax through ec instead of throwing, so broken JSON
    // and a valid non-object such as [] end as the same malformed error.
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec || !parsed.is_object()) return std::unexpected(make_error(Error::Kind::malformed, "not a JSON object"));
    // The explicit move matters: get_object gives a reference into parsed, and without it the
    // object would be copied.
    return std::move(parsed.get_object());
}

// if_contains gives a null pointer for a missing key instead of throwing. A number is not
// converted: 42 reads as an empty text.
std::string text_member(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Result<EngineVersion> decode_version(std::string body) {
    auto o = object_of(body);
    if (!o) return std::unexpected(o.error());
    return EngineVersion{text_member(*o, "Version"), text_member(*o, "ApiVersion")};
}

Result<EngineInfo> decode_info(std::string body) {
    auto o = object_of(body);
    if (!o) return std::unexpected(o.error());
    return EngineInfo{text_member(*o, "DockerRootDir"), text_member(*o, "LoggingDriver")};
}

// These wrappers bring the parsers in detail to the one shape the decoders here share: the body by
// value in, a Result out.
Result<std::vector<ContainerSummary>> decode_list(std::string body) { return detail::parse_container_list(body); }
Result<ContainerInspect> decode_inspection(std::string body) { return detail::parse_inspection(std::move(body)); }
Result<CreatedContainer> decode_created(std::string body) { return detail::parse_created(body); }
// Rows with a void result and no stream still need a decoder, since a row without one counts as a
// stream.
Result<void> ignore_body(std::string) { return {}; }

// --- The endpoints ---
// A row without a decoder is a stream, read by its own reader.

constexpr Endpoint<None, EngineVersion> version_endpoint{.verb = Verb::get,
                                                         .path = "/version",
                                                         .decode = decode_version};
constexpr Endpoint<None, EngineInfo> info_endpoint{.verb = Verb::get, .path = "/info", .decode = decode_info};
constexpr Endpoint<ListOptions, std::vector<ContainerSummary>> list_endpoint{.verb = Verb::get,
                                                                             .path = "/containers/json",
                                                                             .query = list_query,
                                                                             .decode = decode_list};
constexpr Endpoint<Id, ContainerInspect> inspect_endpoint{.verb = Verb::get,
                                                          .path = "/containers/{id}/json",
                                                          .decode = decode_inspection};
constexpr Endpoint<Creation, CreatedContainer> create_endpoint{.verb = Verb::post,
                                                               .path = "/containers/create",
                                                               .query = create_query,
                                                               .decode = decode_created,
                                                               .body = create_body};
// Docker answers 304 when the container already runs. Accepting it makes a repeated start a
// success.
constexpr Endpoint<Id, void> start_endpoint{.verb = Verb::post,
                                            .path = "/containers/{id}/start",
                                            .accepted = Accepted::success_or_not_modified,
                                            .decode = ignore_body};
constexpr Endpoint<Id, void> stop_endpoint{.verb = Verb::post,
                                           .path = "/containers/{id}/stop",
                                           .accepted = Accepted::success_or_not_modified,
                                           .decode = ignore_body};
// 304 is accepted here too, as it always was; the engine does not send it for a removal.
constexpr Endpoint<Removal, void> remove_endpoint{.verb = Verb::delete_,
                                                  .path = "/containers/{id}",
                                                  .query = remove_query,
                                                  .accepted = Accepted::success_or_not_modified,
                                                  .decode = ignore_body};
constexpr Endpoint<Id, void> remove_image_endpoint{.verb = Verb::delete_,
                                                   .path = "/images/{id}",
                                                   .accepted = Accepted::success_or_not_modified,
                                                   .decode = ignore_body};
constexpr Endpoint<Pull, void> pull_endpoint{.verb = Verb::post,
                                             .path = "/images/create",
                                             .query = pull_query,
                                             .headers = pull_headers};
constexpr Endpoint<Logs, LogStream> logs_endpoint{.verb = Verb::get,
                                                  .path = "/containers/{id}/logs",
                                                  .query = logs_query};

// Checks the rows at compile time. The list is kept by hand, so a new row is checked only once it
// is added here.
static_assert(well_formed(version_endpoint) && well_formed(info_endpoint) && well_formed(list_endpoint) &&
              well_formed(inspect_endpoint) && well_formed(create_endpoint) && well_formed(start_endpoint) &&
              well_formed(stop_endpoint) && well_formed(remove_endpoint) && well_formed(remove_image_endpoint) &&
              well_formed(pull_endpoint) && well_formed(logs_endpoint));

// --- The two streams ---

awaitable<Result<void>> pull(std::shared_ptr<Client::State> s, Pull args) {
    // Both s and args are held by value in the coroutine's frame, so they outlive the call that
    // started the pull, even if the Client is destroyed meanwhile.
    auto connection = co_await detail::open(s, pull_endpoint, args);
    if (!connection) co_return std::unexpected(connection.error());
    // An engine can accept a pull and report its failure later in the stream, so an accepted
    // request is not yet a success: the result is the one of the reader, after the progress has
    // been read.
    co_return co_await detail::read_pull_progress(std::move(*connection), s->pull_progress_limit);
}

constexpr std::string_view multiplexed_type = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view raw_type = "application/vnd.docker.raw-stream";

// Opens the log and decides whether its bytes are multiplexed, with stdout and stderr in framed
// pieces, or raw as from a terminal. The sources are tried in order: the content type, the
// caller's tty option, and last an inspection of the container, which costs a further request.
awaitable<Result<LogStream>> follow(std::shared_ptr<Client::State> s, Logs args) {
    auto connection = co_await detail::open(s, logs_endpoint, args);
    if (!connection) co_return std::unexpected(connection.error());
    const std::string type = connection->content_type();
    bool multiplexed;
    // Compared by prefix, so parameters after the media type do not matter. This type counts from
    // any version, while the raw type counts only from 1.42 on; an older engine can send it for
    // framed output too.
    if (type.starts_with(multiplexed_type)) {
        multiplexed = true;
    } else if (type.starts_with(raw_type) && detail::version_at_least(detail::current_version(*s), 1, 42)) {
        multiplexed = false;
    } else if (args.options.tty) {
        // A terminal merges stdout and stderr into one raw stream, so tty = true gives multiplexed
        // = false.
        multiplexed = !*args.options.tty;
    } else {
        // Engines before 1.42 do not mark the stream: the container's terminal decides.
        Id container{args.id};
        auto inspected = co_await detail::perform(s, inspect_endpoint, std::move(container));
        if (!inspected) co_return std::unexpected(inspected.error());
        multiplexed = !inspected->tty;
    }
    // A followed log may be silent for longer than a request may take, so the deadline is lifted
    // before the stream is handed over.
    connection->expires_never();
    auto ex = co_await asio::this_coro::executor;
    co_return detail::start_log_stream(ex, std::move(*connection), multiplexed);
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

// Renders the message through a JSON string, which adds the quotes and escapes, so a line break
// cannot split a log line. Status 404 with the message no "x" gives DockerError { kind: Status,
// status: 404, message: "no \"x\"" }.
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
    // Docker expects the URL-safe alphabet, which differs from base64_encode's in two symbols
    // only; the '=' padding stays.
    for (char& c : encoded) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return encoded;
}

// Checks the address and stores the settings but opens no socket, so a Client returned from here
// does not prove that an engine is listening.
Result<Client> Client::connect_unix(std::string_view host, std::chrono::steady_clock::duration timeout,
                                    std::chrono::steady_clock::duration progress_limit) {
    constexpr std::string_view scheme = "unix://";
    if (!host.starts_with(scheme))
        return std::unexpected(
            make_error(Error::Kind::invalid_address, "'" + std::string(host) + "' is not a unix:// address"));
    std::string path(host.substr(scheme.size()));
    if (path.empty()) return std::unexpected(make_error(Error::Kind::invalid_address, "the socket path is empty"));
    // The system reads the path as a C string and would stop at the NUL, reaching another socket
    // than the one named.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(make_error(Error::Kind::invalid_address, "the socket path contains a NUL character"));
    // One byte of sun_path is kept for the closing NUL: with the 108 bytes of Linux the longest
    // path accepted has 107.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(make_error(Error::Kind::invalid_address, "the socket path '" + path + "' is too long"));
    auto state = std::make_shared<State>();
    state->socket_path = std::move(path);
    state->timeout = timeout;
    state->pull_progress_limit = progress_limit;
    return Client(std::move(state));
}

// Leaves progress_limit to its default. local_host copies the environment text at once, as the
// pointer from getenv may not survive a later change of the environment.
Result<Client> Client::connect_with_local_defaults() {
    return connect_unix(local_host(std::getenv("DOCKER_HOST")), default_timeout);
}

const std::string& Client::socket_path() const { return state_->socket_path; }

// Returns a copy made under the lock, since the state is shared with requests that may run on
// other threads.
std::optional<std::string> Client::negotiated_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
}

// Each request runs on a strand of its own: Beast's stream time-out timer and the stream's reads
// complete on the awaiting coroutine's executor, which must not run them on two threads at once.

awaitable<Result<EngineVersion>> Client::version() {
    return on_own_strand(detail::perform(state_, version_endpoint, None{}));
}

awaitable<Result<EngineInfo>> Client::info() { return on_own_strand(detail::perform(state_, info_endpoint, None{})); }

awaitable<Result<std::vector<ContainerSummary>>> Client::list_containers(ListOptions options) {
    return on_own_strand(detail::perform(state_, list_endpoint, std::move(options)));
}

awaitable<Result<ContainerInspect>> Client::inspect_container(std::string id) {
    return on_own_strand(detail::perform(state_, inspect_endpoint, Id{std::move(id)}));
}

awaitable<Result<CreatedContainer>> Client::create_container(std::string name, ContainerConfig config) {
    return on_own_strand(detail::perform(state_, create_endpoint, Creation{std::move(name), std::move(config)}));
}

awaitable<Result<void>> Client::start_container(std::string id) {
    return on_own_strand(detail::perform(state_, start_endpoint, Id{std::move(id)}));
}

awaitable<Result<void>> Client::stop_container(std::string id) {
    return on_own_strand(detail::perform(state_, stop_endpoint, Id{std::move(id)}));
}

awaitable<Result<void>> Client::remove_container(std::string id, RemoveOptions options) {
    return on_own_strand(detail::perform(state_, remove_endpoint, Removal{std::move(id), options}));
}

awaitable<Result<void>> Client::remove_image(std::string id) {
    return on_own_strand(detail::perform(state_, remove_image_endpoint, Id{std::move(id)}));
}

// Not a coroutine itself: its parameters are gone once it returns, before the awaited work is
// done. Moving them into a Pull, which pull takes by value, keeps them in that coroutine's frame.
awaitable<Result<void>> Client::create_image(std::string from_image, std::string registry_auth) {
    return on_own_strand(pull(state_, Pull{std::move(from_image), std::move(registry_auth)}));
}

// Completes as soon as the log is open and its framing known; unlike create_image it does not wait
// for the stream to end.
awaitable<Result<LogStream>> Client::logs(std::string id, LogsOptions options) {
    return on_own_strand(follow(state_, Logs{std::move(id), std::move(options)}));
}

}  // namespace velkari::support::docker
