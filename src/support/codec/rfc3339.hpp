// RFC 3339 date-times as instants in UTC with nanosecond precision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkari::support::codec {

struct Instant {
    std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z, floored
    std::uint32_t nanos = 0;    // 0..999'999'999 within that second
    auto operator<=>(const Instant&) const = default;
};

// "2024-05-01T12:00:00.123456789Z", "...+02:00"; 't', 'z' and a space separator are accepted too.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

// The current time as whole microseconds since the epoch.
std::int64_t now_unix_micros();

}  // namespace velkari::support::codec
