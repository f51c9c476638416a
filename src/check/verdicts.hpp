// The judgements of the device check that need no peer: the clock's offset, free space, a
// container's log settings, and the texts that show figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check/report.hpp"

namespace velkari::check {

// An HTTP Date header (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"); nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// Beyond these the device's clock is off.
inline constexpr std::chrono::seconds clock_warn_offset{60};
inline constexpr std::chrono::seconds clock_fail_offset{300};
Status clock_status(std::chrono::seconds offset);

// "1 h 2 min 3 s", "45 s", "3 d 4 h"; the sign is left out.
std::string duration_text(std::chrono::seconds span);
// "1.5 GB", "200 MB", "512 kB" (powers of 1000, one decimal below 10).
std::string size_text(std::uint64_t bytes);

// Free room on a file system: space below 10 % or 1 GB warns, below 2 % or 200 MB fails; inodes
// by share only. A file system without a fixed number of inodes reports none (total 0).
struct Room {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_inodes = 0;
    std::uint64_t total_inodes = 0;
};
Status space_status(const Room& room);
Status inode_status(const Room& room);

// Whether a container's log can grow without bound: the json-file and local drivers keep
// everything unless max-size is set.
bool log_unbounded(std::string_view driver, const std::map<std::string, std::string>& options);

Status worst(Status a, Status b);

}  // namespace velkari::check
