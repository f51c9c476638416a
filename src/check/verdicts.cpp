/*
 * Turns measured figures and header text into a Status, a yes or no, or a short printable text,
 * working from the arguments and fixed limits alone. No state is kept between calls, so they can
 * come in whatever order suits the caller. The status functions test the fail limit before the
 * warn limit, because a value past the first is past the second too. Unusable date text yields
 * nothing instead of a guessed time.
 */
#include "check/verdicts.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace velkari::check {

namespace {

// The whole text must be consumed: "08" gives 8, while "8 " and "" give nothing, so a stray
// character in a fixed-width field is noticed.
std::optional<int> number(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, so no locale-dependent parser is needed.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // An unknown month name leaves the index at 12, one past the table, which the check after the
    // fields are read turns into nothing. "Nov" stops at 10 and becomes month 11 below.
    unsigned month = 0;
    while (month < 12 && months[month] != text.substr(8, 3)) ++month;
    auto day = number(text.substr(5, 2));
    auto year = number(text.substr(12, 4));
    auto hour = number(text.substr(17, 2));
    auto minute = number(text.substr(20, 2));
    auto second = number(text.substr(23, 2));
    if (month == 12 || !day || !year || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for a leap second; the addition at the end then carries 23:59:60
    // into midnight of the next day.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month + 1),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The calendar check catches days the month does not have, such as 30 Feb. The weekday name is
    // not compared with the date.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

// Both limits are exclusive and the sign does not matter: 60 s off in either direction is ok, 61 s
// warns, 300 s still warns and 301 s fails.
Status clock_status(std::chrono::seconds offset) {
    const auto size = offset < std::chrono::seconds(0) ? -offset : offset;
    if (size > clock_fail_offset) return Status::fail;
    if (size > clock_warn_offset) return Status::warn;
    return Status::ok;
}

std::string duration_text(std::chrono::seconds span) {
    long long s = span.count() < 0 ? -span.count() : span.count();
    const long long days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, seconds = s % 60;
    // From one day on, minutes and seconds are dropped: 90061 s reads "1 d 1 h", and 86500 s reads
    // "1 d".
    if (days > 0) return hours ? fmt::format("{} d {} h", days, hours) : fmt::format("{} d", days);
    if (hours > 0) return fmt::format("{} h {} min {} s", hours, minutes, seconds);
    if (minutes > 0) return fmt::format("{} min {} s", minutes, seconds);
    return fmt::format("{} s", seconds);
}

std::string size_text(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 5> units = {"B", "kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so very large sizes stay in TB with more digits. 1500000 is divided
    // twice and reads "1.5 MB".
    while (value >= 1000 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    if (unit == 0) return fmt::format("{} B", bytes);
    if (value < 10) return fmt::format("{:.1f} {}", value, units[unit]);
    return fmt::format("{:.0f} {}", value, units[unit]);
}

namespace {

constexpr std::uint64_t mega = 1000 * 1000;
constexpr std::uint64_t giga = 1000 * mega;

// Whether `part` is below `percent` % of `whole`, in integers (no rounding at the edges).
bool below_share(std::uint64_t part, std::uint64_t whole, unsigned percent) {
    // The products are formed in 128 bits because a 64-bit byte count times 100 could wrap. A
    // share exactly at the limit is not below it: 10 of 100 against 10 % compares 1000 with 1000.
    return static_cast<unsigned __int128>(part) * 100 < static_cast<unsigned __int128>(whole) * percent;
}

}  // namespace

Status space_status(const Room& room) {
    // A total of zero gives no share to judge, and without this return the fixed byte limits below
    // would report a failure.
    if (room.total_bytes == 0) return Status::ok;
    // Whichever limit is larger decides. With 64 GB in total, 2 % is 1.28 GB, so 1.2 GB free fails
    // although it is well above 200 MB.
    if (room.free_bytes < 200 * mega || below_share(room.free_bytes, room.total_bytes, 2)) return Status::fail;
    if (room.free_bytes < giga || below_share(room.free_bytes, room.total_bytes, 10)) return Status::warn;
    return Status::ok;
}

Status inode_status(const Room& room) {
    if (room.total_inodes == 0) return Status::ok;
    if (below_share(room.free_inodes, room.total_inodes, 2)) return Status::fail;
    if (below_share(room.free_inodes, room.total_inodes, 10)) return Status::warn;
    return Status::ok;
}

bool log_unbounded(std::string_view driver, const std::map<std::string, std::string>& options) {
    if (driver != "json-file" && driver != "local") return false;
    auto size = options.find("max-size");
    // "-1" is the drivers' own word for no limit.
    return size == options.end() || size->second.empty() || size->second == "-1";
}

// Ranks by the numeric value of the enumerators, so reordering Status changes what counts as
// worse.
Status worst(Status a, Status b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

}  // namespace velkari::check
