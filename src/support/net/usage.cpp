/*
 * Keeps byte totals per purpose in one registry behind a mutex. Finished exchanges are added
 * through count(), while a Meter follows an open socket and adds only what its counters grew by
 * since the last reading, whenever totals() runs or the meter finishes. report_data_use() turns
 * successive totals into the minute and hourly log lines.
 */
#include "support/net/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "support/log/log.hpp"
#include "support/net/tcp_bytes.hpp"

namespace velkari::support::net {
namespace {

struct Registry {
    std::mutex mutex;
    Usage counted{};           // bytes of finished exchanges and finished meters
    // Plain pointers: a Meter can be neither copied nor moved, and finish() takes it out before it
    // is destroyed.
    std::vector<Meter*> live;  // meters whose sockets are still open
    std::uint64_t kernel_config = 0;        // kernel configuration bytes in authentication bodies
    bool kernel_config_every_time = false;  // the setting of the last authentication sends it always
};

Registry& registry() {
    static Registry r;
    return r;
}

// Indexed by the value of Purpose, so the order must match that enum.
constexpr std::array<const char*, purpose_count> purpose_names = {"authentication", "REST calls",   "bundle downloads",
                                                                  "command link",   "log channels", "image pulls"};

std::string kilobytes(std::uint64_t bytes) { return fmt::format("{:.1f} kB", double(bytes) / 1e3); }

}  // namespace

void count(Purpose purpose, Bytes bytes) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.counted[std::size_t(purpose)] += bytes;
}

Usage totals() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Folds the growth into counted and moves each meter's mark, so repeated calls never count a
    // byte twice.
    for (Meter* meter : r.live) meter->take_new_bytes();
    return r.counted;
}

std::string describe(const Usage& usage) {
    std::string text;
    for (std::size_t i = 0; i < purpose_count; ++i) {
        if (i) text += ", ";
        text += fmt::format("{} {} sent / {} received", purpose_names[i], kilobytes(usage[i].sent),
                            kilobytes(usage[i].received));
    }
    return text;
}

void count_kernel_config(std::uint64_t bytes, bool with_every_authentication) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.kernel_config += bytes;
    r.kernel_config_every_time = with_every_authentication;
}

std::string kernel_config_note(const Usage& hour, std::uint64_t kernel_config_bytes, bool with_every_authentication) {
    std::uint64_t all = 0;
    for (const Bytes& bytes : hour) all += bytes.sent + bytes.received;
    // Doubling avoids a division: 600 of 1000 bytes gives 1200 and the note appears, while exactly
    // half, 500, gives 1000 and does not.
    if (!with_every_authentication || kernel_config_bytes * 2 <= all) return {};
    return fmt::format("; the kernel configuration was {} of it: set kernel_config: on_change in "
                       "config/default.yml to send it once per start and when it changes",
                       kilobytes(kernel_config_bytes));
}

async::awaitable<void> report_data_use() {
    Usage hour_start{};
    std::uint64_t kernel_config_start = 0;
    auto& r = registry();
    for (int minute = 1;; ++minute) {
        co_await async::sleep_for(std::chrono::minutes(1));
        const Usage now = totals();
        log::debug(log::targets::net_usage, "Data use since start: {}", describe(now));
        if (minute % 60 != 0) continue;
        Usage hour;
        for (std::size_t i = 0; i < purpose_count; ++i) hour[i] = since(hour_start[i], now[i]);
        std::uint64_t kernel_config = 0;
        bool every_time = false;
        {
            // Copies the figures out under the lock, and moves the mark with them so that the next
            // hour starts from the same value.
            std::lock_guard lock(r.mutex);
            kernel_config = r.kernel_config - kernel_config_start;
            kernel_config_start = r.kernel_config;
            every_time = r.kernel_config_every_time;
        }
        log::info(log::targets::net_usage, "Data use in the last hour: {}{}", describe(hour),
                  kernel_config_note(hour, kernel_config, every_time));
        // Uses the snapshot already reported, so bytes counted since then fall into the next hour.
        hour_start = now;
    }
}

Bytes socket_bytes(int fd) {
    Bytes bytes;
    if (!tcp_bytes(fd, bytes.sent, bytes.received)) return {};
    return bytes;
}

// Close-on-exec keeps a program started by the agent from inheriting the duplicate and holding the
// socket open. A failed duplication leaves -1, which reads as zero bytes.
SocketCounters::SocketCounters(int socket_fd) : fd_(socket_fd >= 0 ? ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0) : -1) {}

SocketCounters::SocketCounters(SocketCounters&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SocketCounters& SocketCounters::operator=(SocketCounters&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Bytes SocketCounters::read() const { return fd_ >= 0 ? socket_bytes(fd_) : Bytes{}; }

void SocketCounters::reset() {
    // The field becomes -1 as the descriptor is closed, so a second reset does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The mark starts at zero, so bytes the socket carried before the meter was made are counted too.
Meter::Meter(Purpose purpose, int fd) : purpose_(purpose), socket_(fd) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.push_back(this);
}

Meter::~Meter() { finish(); }

void Meter::finish() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!live_) return;
    // The last reading must come before the reset, after which the counters read as zero. The
    // live_ check above makes a second call, such as the destructor's, harmless.
    take_new_bytes();
    socket_.reset();
    live_ = false;
    std::erase(r.live, this);
}

void Meter::take_new_bytes() {
    const Bytes now = socket_.read();
    // The kernel's counters only grow; a reading below the last one (none at all) adds nothing.
    const Bytes delta = since(seen_, now);
    // Keeps the highest reading: after 800, a failed reading of 0 adds nothing and the mark stays,
    // so a later 900 adds 100 and not 900.
    seen_ = {std::max(now.sent, seen_.sent), std::max(now.received, seen_.received)};
    registry().counted[std::size_t(purpose_)] += delta;
}

}  // namespace velkari::support::net
