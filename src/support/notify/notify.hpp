// Readiness and watchdog notifications to the service manager that started the process: one
// datagram per message ("READY=1", "WATCHDOG=1") on the AF_UNIX socket named by NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "support/async/asio.hpp"

namespace velkari::support::notify {

namespace asio = boost::asio;

// The service manager's notification socket: a file system path, or with a leading '@' a name in
// the abstract namespace.
class Notifier {
public:
    // From NOTIFY_SOCKET; nothing when it is unset, or names no usable socket (logged).
    static std::optional<Notifier> from_environment();
    // For a socket name as NOTIFY_SOCKET gives it; nothing when it is not one or no socket can be made.
    static std::optional<Notifier> for_socket(std::string_view name);

    // Sends one message as one datagram without waiting for room; the errno of a failed send.
    std::expected<void, int> send(std::string_view message) const;
    // Sends one message; a failure is logged when the message before it got through (or was the
    // first), and a success after failures is logged too: a manager that stays away costs one line.
    void notify(std::string_view message) const;

private:
    struct Socket;
    Notifier(std::shared_ptr<const Socket> socket, const sockaddr_un& address, socklen_t length)
        : socket_(std::move(socket)), address_(address), length_(length) {}

    std::shared_ptr<const Socket> socket_;
    sockaddr_un address_;
    socklen_t length_;
};

// How often the watchdog wants to hear from this process: half of WATCHDOG_USEC, when that is a
// positive number and WATCHDOG_PID is unset or names this process.
std::optional<std::chrono::microseconds> watchdog_period();

// Sends WATCHDOG=1 every `period`, the first one `period` after the call, for ever. It runs as a
// task on the runtime's executor, so it stops when no worker is left to run it.
asio::awaitable<void> feed_watchdog(Notifier notifier, std::chrono::microseconds period);

// Start-up is done: sends READY=1 and, when the watchdog watches this process, starts feeding it
// from a task on `ex`. Does nothing without NOTIFY_SOCKET.
void announce_ready(asio::any_io_executor ex);

}  // namespace velkari::support::notify
