// One request's connection over the engine's Unix socket: the request sent, the answer's head read,
// then the body a piece at a time. Beast stays inside transport.cpp; the rest of the client speaks
// through `Connection`. Internal to the engine client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/async/asio.hpp"
#include "support/docker/client.hpp"

namespace velkari::support::docker::detail {

enum class Verb { get, post, delete_ };
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Verb verb = Verb::get;
    std::string target;               // path and query
    std::optional<std::string> body;  // JSON
    Headers headers;
};

// A connection with its answer's head read. Its operations complete on the strand it was opened
// on. Destroying it closes the socket, whatever was pending.
class Connection {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    unsigned status() const;
    std::string reason() const;
    std::string content_type() const;
    std::string api_version() const;  // the Api-Version header

    // Appends the next piece of the body; false once the body has ended. Under the deadline set
    // last: a time-out is Kind::timeout, and Beast has closed the socket by then.
    awaitable<Result<bool>> read_piece(std::string& into);
    // Appends the rest of the body; a body beyond what a buffered answer may hold is malformed.
    awaitable<Result<void>> read_rest(std::string& body);

    // The deadline of the operations that follow (send_request set the client's time-out).
    void expires_after(std::chrono::steady_clock::duration span);
    void expires_never();

    // The strand the connection was opened on: its reads and its closing run there.
    const boost::asio::any_io_executor& strand() const;
    // Closes the socket; a pending read ends. Again is harmless.
    void close();

    // While one lives, the socket is out of the reactor, its descriptor kept open; it goes back
    // when the Parked object is destroyed (or is closed, if it cannot). The reactor watches a socket
    // edge-triggered for as long as it is registered: an engine that writes a log line at a time
    // into a connection nobody reads at the moment would wake a worker for nearly every line.
    // A close() meanwhile finds no descriptor; whoever parked must close once it wakes.
    class Parked {
    public:
        explicit Parked(Connection& connection);
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;
        ~Parked();

    private:
        Impl& impl_;
        int fd_ = -1;
    };

private:
    std::unique_ptr<Impl> impl_;
};

// Connects to the socket, sends the request and reads the answer's head, all within `timeout`
// (which stays armed for the body). Runs on the caller's executor, which must be a strand of the
// request's own (`on_own_strand`): Beast's timer completes there.
awaitable<Result<Connection>> send_request(std::string socket_path, std::chrono::steady_clock::duration timeout,
                                           Request request);

}  // namespace velkari::support::docker::detail
