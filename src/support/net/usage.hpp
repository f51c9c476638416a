// Data use: the bytes the agent's connections carry on the wire (as the sockets see them, TLS
// included), by what they are for. Accounting only: nothing here changes what is sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/async/asio.hpp"

namespace velkari::support::net {

enum class Purpose : std::uint8_t { authentication, rest, bundles, link, channels, pulls };
inline constexpr std::size_t purpose_count = 6;

struct Bytes {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    Bytes& operator+=(const Bytes& other) {
        sent += other.sent;
        received += other.received;
        return *this;
    }
};

using Usage = std::array<Bytes, purpose_count>;

// What a counter pair grew by since `before` (never below zero).
inline Bytes since(Bytes before, Bytes now) {
    return {now.sent > before.sent ? now.sent - before.sent : 0,
            now.received > before.received ? now.received - before.received : 0};
}

// Adds to a purpose's running total (thread-safe).
void count(Purpose purpose, Bytes bytes);

// The running totals since the process started, with every open metered socket's bytes so far.
Usage totals();

// "authentication 1234.5 kB sent / 300.2 kB received, REST calls ..." in the order of `Purpose`.
std::string describe(const Usage& usage);

// The kernel configuration's part of the authentication bodies: its bytes in a body that went out,
// and whether the setting of that attempt sends it with every authentication (`kernel_config:
// always`). Feeds the hint of the hourly line.
void count_kernel_config(std::uint64_t bytes, bool with_every_authentication);

// The end of the hourly line when the kernel configuration was more than half of the hour's bytes
// and went with every authentication: the share and the setting that avoids it; empty otherwise.
std::string kernel_config_note(const Usage& hour, std::uint64_t kernel_config_bytes, bool with_every_authentication);

// Logs the last hour's figures once an hour (info) and the totals since start every minute (debug);
// never ends.
async::awaitable<void> report_data_use();

// The kernel's count of a TCP socket's payload bytes: acknowledged by the peer, and received.
Bytes socket_bytes(int fd);

// A descriptor of its own for a socket, to read the socket's counters by: the library may close
// the socket's descriptor by itself (a time-out, the peer's close), and its number may then belong
// to another file. While this is held the socket stays open (the kernel closes it with its last
// descriptor), so holders let go as soon as the socket's work ends.
class SocketCounters {
public:
    SocketCounters() = default;
    explicit SocketCounters(int socket_fd);  // none when the descriptor cannot be duplicated
    ~SocketCounters() { reset(); }
    SocketCounters(SocketCounters&& other) noexcept;
    SocketCounters& operator=(SocketCounters&& other) noexcept;
    SocketCounters(const SocketCounters&) = delete;
    SocketCounters& operator=(const SocketCounters&) = delete;

    Bytes read() const;  // nothing once let go
    void reset();

private:
    int fd_ = -1;
};

// Counts a long-lived socket's bytes to a purpose as they go: totals() reads every live meter, and
// `finish` (once the socket's work has ended, whoever closed it; the destructor calls it too)
// counts the rest and lets the socket go.
class Meter {
public:
    Meter(Purpose purpose, int fd);
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    void finish();

private:
    friend Usage totals();
    void take_new_bytes();  // with the registry lock held

    Purpose purpose_;
    SocketCounters socket_;
    Bytes seen_;
    bool live_ = true;
};

}  // namespace velkari::support::net
