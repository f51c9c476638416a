/*
 * Tells the service manager that start-up is finished and, where it asks for that, that the
 * process is still alive. announce_ready drives the rest: it builds a Notifier from the
 * environment, sends the ready message and hands a copy to the feed_watchdog task if
 * watchdog_period yields an interval. Copies of a Notifier share one descriptor and one failure
 * flag, so the log follows the state of the link, not of a single copy. A failed send is logged
 * and dropped, and the next message tries again.
 */
#include "support/notify/notify.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "support/async/spawn.hpp"
#include "support/log/log.hpp"

// Not libsystemd's sd_notify: linking it would map its compression and crypto libraries into a process whose memory we
// count.

namespace velkari::support::notify {

namespace {

std::string describe_errno(int error) { return std::error_code(error, std::generic_category()).message(); }

// A whole text of decimal digits as a positive number.
template <class T>
std::optional<T> positive_number(const char* text) {
    // Callers pass the result of getenv straight in, so an unset variable arrives here as null.
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end check refuses trailing text such as "10s"; a number too large for T comes back as an
    // error in ec, and "-5" parses but fails the sign check.
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || value <= 0) return std::nullopt;
    return value;
}

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

// An absolute path, or with a leading '@' a name in the abstract namespace: there the name is the
// bytes after a leading NUL, without a terminator.
std::optional<Address> address_of(std::string_view name) {
    Address a;
    a.address.sun_family = AF_UNIX;
    if (name.size() >= 2 && name.front() == '@') {
        // A name may fill sun_path to the last byte, as no terminator follows. For "@ab" the
        // length counts three path bytes: the NUL left by zero-initialisation, then "ab".
        if (name.size() > sizeof a.address.sun_path) return std::nullopt;
        std::memcpy(a.address.sun_path + 1, name.data() + 1, name.size() - 1);
        a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else if (!name.empty() && name.front() == '/') {
        // One byte must stay free for the terminator, hence >= here; an embedded NUL would
        // silently cut the path short.
        if (name.size() >= sizeof a.address.sun_path || name.find('\0') != std::string_view::npos) return std::nullopt;
        std::memcpy(a.address.sun_path, name.data(), name.size());
        a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    } else {
        return std::nullopt;
    }
    return a;
}

}  // namespace

// Owns the descriptor, which closes when the last Notifier sharing it goes. Copying is deleted
// because two owners would close the same number twice.
struct Notifier::Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { ::close(fd); }
    const int fd;
    // Mutable because notifiers hold the socket as const, and atomic because copies may send from
    // different threads.
    mutable std::atomic<bool> failing{false};
};

std::optional<Notifier> Notifier::from_environment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return std::nullopt;
    // Checked here only to log a malformed name: for_socket refuses one silently and parses the
    // name again.
    if (!address_of(name)) {
        log::warn(log::targets::notify,
                  "NOTIFY_SOCKET \"{}\" is neither an absolute path nor an abstract socket name; "
                  "the service manager is not notified.",
                  name);
        return std::nullopt;
    }
    return for_socket(name);
}

std::optional<Notifier> Notifier::for_socket(std::string_view name) {
    auto address = address_of(name);
    if (!address) return std::nullopt;
    // The socket is never connected; each send names the address, so a manager that binds the same
    // name anew is reached without reopening anything.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log::warn(log::targets::notify, "Could not open a socket to the service manager: {}", describe_errno(errno));
        return std::nullopt;
    }
    return Notifier(std::make_shared<const Socket>(fd), address->address, address->length);
}

std::expected<void, int> Notifier::send(std::string_view message) const {
    // Never waits: a service manager that does not read leaves the message undelivered, not a worker stuck.
    for (;;) {
        ssize_t n = ::sendto(socket_->fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address_), length_);
        if (n >= 0) return {};
        // Only an interrupted call is repeated. A full receive queue shows up as EAGAIN and goes
        // back to the caller like other errors.
        if (errno != EINTR) return std::unexpected(errno);
    }
}

void Notifier::notify(std::string_view message) const {
    auto sent = send(message);
    // The exchange stores the new state and fetches the old one in one step, so of several senders
    // failing at once just one logs. The results fail, fail, success, success give a warning,
    // nothing, an info line, nothing.
    const bool was_failing = socket_->failing.exchange(!sent);
    if (!sent && !was_failing)
        log::warn(log::targets::notify, "Could not send {} to the service manager: {}", message,
                  describe_errno(sent.error()));
    if (sent && was_failing) log::info(log::targets::notify, "{} reached the service manager again.", message);
}

std::optional<std::chrono::microseconds> watchdog_period() {
    auto usec = positive_number<std::int64_t>(std::getenv("WATCHDOG_USEC"));
    if (!usec) return std::nullopt;
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        auto watched = positive_number<pid_t>(pid);
        // A WATCHDOG_PID that is set but malformed also turns the watchdog off.
        if (!watched || *watched != ::getpid()) return std::nullopt;
    }
    // Bounded so that a nonsensical value neither spins nor overflows the timer.
    using namespace std::chrono_literals;
    // 30000000 gives 15 s; a value of 1 halves to 0 and is raised to 1 ms.
    return std::clamp<std::chrono::microseconds>(std::chrono::microseconds(*usec / 2), 1ms, 24h);
}

asio::awaitable<void> feed_watchdog(Notifier notifier, std::chrono::microseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        // A failed send does not end the loop, and the timer is armed again only after it, so the
        // period runs from one send to the next wait.
        notifier.notify("WATCHDOG=1");
    }
}

void announce_ready(asio::any_io_executor ex) {
    auto notifier = Notifier::from_environment();
    if (!notifier) return;
    notifier->notify("READY=1");
    // The task outlives this function, so it takes its own copy of the notifier; that copy shares
    // the failure flag with the READY=1 send above.
    if (auto period = watchdog_period()) async::spawn(std::move(ex), feed_watchdog(*notifier, *period), "watchdog");
}

}  // namespace velkari::support::notify
