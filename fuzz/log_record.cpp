// A container log line on its way to a log channel: its RFC 3339 stamp, the comparison with the
// stored position and the channel record. The first line is the stamp, the second the stored
// position (decimal microseconds), the rest the line's text.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "channel_manager/manager.hpp"
#include "fuzz_util.hpp"
#include "parts/program_logs/log_positions.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/codec/utf8.hpp"

namespace json = boost::json;
namespace codec = velkari::support::codec;
using velkari::fuzz::check;

namespace {

// The instant written back in the canonical form, through the standard library's calendar.
std::string format_instant(const codec::Instant& instant) {
    using namespace std::chrono;
    const sys_seconds at{seconds(instant.seconds)};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count(),
                       instant.nanos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto [stamp, rest] = velkari::fuzz::split_line(velkari::fuzz::text_of(bytes, size));
    const auto [stored, message] = velkari::fuzz::split_line(rest);

    const auto instant = codec::parse_rfc3339(stamp);
    if (instant) {
        check(instant->nanos < 1'000'000'000, "nanoseconds within the second");
        const std::string canonical = format_instant(*instant);
        if (canonical.size() == 30) {  // years 0000 to 9999, which the form can hold
            check(codec::parse_rfc3339(canonical) == instant, "an instant reads back from its canonical form");
        }
    }

    // The channel record: base64 of {"body": the text as UTF-8, "createdAt": nanoseconds or null}.
    const json::value record = velkari::channel_manager::ChannelManager::create_payload(message, stamp);
    auto inner_text = codec::base64_decode(record.at("payload").as_string());
    check(inner_text.has_value(), "the record's payload is base64");
    const json::value inner = json::parse(*inner_text);
    check(json::serialize(inner) == *inner_text, "the inner object is written as Boost.JSON writes it");
    check(velkari::channel_manager::ChannelManager::record_text(message, stamp) == json::serialize(record),
          "the record's text is the serialised record");
    const std::string_view body = inner.at("body").as_string();
    check(codec::is_valid_utf8(body), "the body is UTF-8");
    if (codec::is_valid_utf8(message)) check(body == message, "a UTF-8 line is sent unchanged");
    else check(body == codec::to_utf8_lossy(message), "other lines are sent with replacements");
    const json::value& created = inner.at("createdAt");
    if (instant) {
        const __int128 nanos = static_cast<__int128>(instant->seconds) * 1'000'000'000 + instant->nanos;
        if (nanos >= INT64_MIN && nanos <= INT64_MAX)
            check(created.is_int64() && created.as_int64() == nanos, "the record carries the line's instant");
        else check(created.is_null(), "an instant beyond 64-bit nanoseconds is null");
    } else {
        check(created.is_null(), "a line without an instant carries null");
    }

    // The comparison with the stored position agrees with plain arithmetic on the two instants.
    using velkari::parts::program_logs::LogPositions;
    const bool after = LogPositions::is_log_after_last_timestamp(stamp, stored);
    std::int64_t micros = 0;
    std::string_view digits = stored.starts_with('+') ? stored.substr(1) : stored;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), micros);
    const bool stored_reads = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() &&
                              !(stored.starts_with('+') && digits.starts_with('-'));
    if (after) check(instant && stored_reads, "only two readable instants compare");
    if (instant && stored_reads) {
        const __int128 line_nanos = static_cast<__int128>(instant->seconds) * 1'000'000'000 + instant->nanos;
        const __int128 stored_nanos = static_cast<__int128>(micros) * 1000;
        constexpr std::int64_t ten_thousand_years = std::int64_t(10'000) * 366 * 86'400 * 1'000'000;
        if (micros > -ten_thousand_years && micros < ten_thousand_years)
            check(after == (line_nanos > stored_nanos), "a line is after the position exactly when it is later");
        else if (after) check(line_nanos > stored_nanos, "a line is after the position only when it is later");
    }
    return 0;
}
