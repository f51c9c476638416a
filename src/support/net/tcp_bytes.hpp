// The kernel's byte counters of a TCP socket, in a header of their own: the kernel's struct that
// holds them cannot share a translation unit with the C library's older copy of it, which the
// asynchronous runtime's headers include.
#pragma once

#include <cstdint>

namespace velkari::support::net {

// Payload bytes acknowledged by the peer and received, as the kernel counts them (TLS records
// included); false when the descriptor is not a TCP socket or the kernel keeps no such counts.
bool tcp_bytes(int fd, std::uint64_t& sent, std::uint64_t& received);

}  // namespace velkari::support::net
