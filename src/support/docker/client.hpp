// A small Docker Engine API client over a Unix socket. Beast stays inside transport.cpp;
// callers see only these types.
//
// Each request uses a fresh connection. The time-out bounds connecting, sending the request and
// reading the answer's head (and the whole of a buffered answer). A pull's progress stream lasts
// as long as the pull, but each wait for more of it is bounded by the progress limit; a followed
// log is read without a deadline. The API version is negotiated once per client, on its first
// request: the client speaks 1.43, or the engine's own version from GET /_ping when lower.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/asio.hpp"

namespace velkari::support::docker {

using async::awaitable;

inline constexpr std::string_view default_host = "unix:///var/run/docker.sock";
inline constexpr std::chrono::seconds default_timeout{120};
// A pull whose progress stream sends nothing for this long fails: a registry that stops sending
// mid-layer leaves the engine's pull silent for as long as its connection stays open.
inline constexpr std::chrono::minutes pull_progress_limit{2};
inline constexpr std::string_view api_version = "1.43";

struct Error {
    enum class Kind {
        invalid_address,  // the engine address cannot be used
        connect,          // the socket could not be connected
        timeout,          // no answer head within the time-out
        io,               // reading or writing the connection failed
        status,           // the engine answered with an error status
        malformed,        // the answer could not be read as expected
        stream,           // the engine reported an error inside a streamed answer
    };
    Kind kind = Kind::io;
    unsigned status = 0;   // the HTTP status, for Kind::status
    std::string message;   // the engine's message (status, stream) or the cause
};

// The display form, e.g. "Docker responded with status code 404: No such container: x".
std::string to_string(const Error& error);
// The detailed form: kind, status and message.
std::string debug_string(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

// The engine address for a client with local defaults: DOCKER_HOST when it begins with "unix://",
// otherwise unix:///var/run/docker.sock. `docker_host` is the variable's value, or null when unset.
std::string local_host(const char* docker_host);

// One entry of GET /containers/json. Members the engine left out are empty.
struct ContainerSummary {
    std::string id;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> state;
    std::optional<std::int64_t> created;
    std::optional<std::map<std::string, std::string>> labels;
};

struct ListOptions {
    bool all = false;
    bool size = false;
    std::string filters = "{}";  // JSON text
};

struct ContainerInspect {
    bool running = false;
    bool tty = false;
    std::string image;  // the id of the container's image (`Image`); empty when the engine gave none
    std::string json;  // the engine's whole answer
};

// GET /version: the engine's own version and the newest API version it speaks.
struct EngineVersion {
    std::string version;
    std::string api_version;
};

// GET /info: where the engine keeps its data and the log driver containers get by default.
struct EngineInfo {
    std::string docker_root_dir;
    std::string logging_driver;
};

struct RestartPolicy {
    std::string name;
    int maximum_retry_count = 0;
};

// The members of a create request's body; nothing else is sent.
struct ContainerConfig {
    std::string image;
    std::vector<std::pair<std::string, std::string>> labels;  // written in this order
    std::optional<std::vector<std::string>> cmd;              // absent: the image's own command
    std::vector<std::string> binds;
    std::string network_mode;
    RestartPolicy restart_policy;
    bool privileged = false;
};

struct CreatedContainer {
    std::string id;
    std::vector<std::string> warnings;
};

struct RemoveOptions {
    bool v = false;
    bool force = false;
    bool link = false;
};

struct LogsOptions {
    bool follow = false;
    bool show_stdout = true;   // sent as stdout
    bool show_stderr = true;   // sent as stderr
    std::int64_t since = 0;
    std::int64_t until = 0;
    bool timestamps = false;
    std::string tail;  // sent as given; empty means all
    // Whether the container has a terminal (its log is then one raw stream). Engines before
    // API 1.42 do not say so in the answer; when unknown the client inspects the container.
    std::optional<bool> tty;
};

enum class StreamKind { stdin_, stdout_, stderr_, console };

struct LogChunk {
    StreamKind kind = StreamKind::stdout_;
    std::string bytes;
};

// A container's log as it arrives. A background reader feeds a queue, so a wait for the next chunk
// may be abandoned (time-out, cancellation) without losing data or spoiling the stream.
class LogStream {
public:
    struct Event {
        enum class Type { chunk, end, timeout };
        Type type = Type::end;
        LogChunk chunk;  // for Type::chunk
    };

    struct State;
    LogStream() = default;  // a stream that has ended
    explicit LogStream(std::shared_ptr<State> state);
    LogStream(LogStream&&) noexcept;
    LogStream& operator=(LogStream&&) noexcept;
    ~LogStream();  // closes the connection

    // The next chunk, the end of the stream, or (with max_wait) a time-out when nothing came in time.
    // After the end or an error every further call gives the end again.
    awaitable<Result<Event>> next(std::optional<std::chrono::steady_clock::duration> max_wait = std::nullopt);

private:
    std::shared_ptr<State> state_;
};

class Client {
public:
    // A client for DOCKER_HOST (read now) or the default socket, with the 120-second time-out.
    // Performs no I/O.
    static Result<Client> connect_with_local_defaults();
    // A client for a "unix://" address. Performs no I/O.
    static Result<Client> connect_unix(std::string_view host,
                                       std::chrono::steady_clock::duration timeout = default_timeout,
                                       std::chrono::steady_clock::duration progress_limit = pull_progress_limit);

    const std::string& socket_path() const;
    // The version in use once negotiated.
    std::optional<std::string> negotiated_version() const;

    awaitable<Result<EngineVersion>> version();
    awaitable<Result<EngineInfo>> info();
    awaitable<Result<std::vector<ContainerSummary>>> list_containers(ListOptions options);
    awaitable<Result<ContainerInspect>> inspect_container(std::string id);
    awaitable<Result<CreatedContainer>> create_container(std::string name, ContainerConfig config);
    // 2xx and 304 (already running) are success.
    awaitable<Result<void>> start_container(std::string id);
    // 2xx and 304 (already stopped) are success.
    awaitable<Result<void>> stop_container(std::string id);
    awaitable<Result<void>> remove_container(std::string id, RemoveOptions options);
    // DELETE /images/{id} without force: the engine refuses (409) an image a container still uses.
    awaitable<Result<void>> remove_image(std::string id);
    // POST /images/create with fromImage and the empty fromSrc, repo, tag, platform and changes;
    // reads the progress stream to its end, keeping nothing; an error object inside it fails, and
    // so does a stream that sends nothing for the progress limit (a time-out, "no progress for
    // 2 minutes"). `registry_auth` is the X-Registry-Auth header value.
    awaitable<Result<void>> create_image(std::string from_image, std::string registry_auth);
    awaitable<Result<LogStream>> logs(std::string id, LogsOptions options);

    struct State;

private:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The value of X-Registry-Auth: the credentials JSON (username, password, auth null, email null,
// serveraddress, identitytoken null, registrytoken null, in this order) in base64 with the URL-safe
// alphabet and padding, which is what the engine decodes.
std::string registry_auth_header(std::string_view username, std::string_view password, std::string_view server_address);

}  // namespace velkari::support::docker
