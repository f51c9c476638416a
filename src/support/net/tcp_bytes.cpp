/*
 * Reads a TCP socket's byte counters through the TCP_INFO option, leaving both outputs untouched
 * when it returns false.
 */
#include "support/net/tcp_bytes.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace velkari::support::net {

bool tcp_bytes(int fd, std::uint64_t& sent, std::uint64_t& received) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    // An older kernel fills less of the struct.
    if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    // This field lies before tcpi_bytes_received in the struct, so the size check covers both.
    sent = info.tcpi_bytes_acked;
    received = info.tcpi_bytes_received;
    return true;
}

}  // namespace velkari::support::net
