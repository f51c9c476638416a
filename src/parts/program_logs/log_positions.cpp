/*
 * Keeps a JSON record of log positions per program on disk and decides whether a log line is newer
 * than a stored position. Updates run as load, change in memory, save: update_log_position loads a
 * record and passes it to advance, while reset_log_position sets a given instant directly.
 * Positions stay decimal text in the record and are turned into a number only when
 * is_log_after_last_timestamp compares them. Nothing here locks across the load and the save, so
 * of two overlapping updates the later save wins.
 */
#include "parts/program_logs/log_positions.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "support/codec/rfc3339.hpp"
#include "support/fs/read_file.hpp"
#include "support/fs/replace_file.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::program_logs {
namespace json = boost::json;
namespace fs = std::filesystem;
using support::codec::Instant;

namespace {

constexpr std::int64_t micros_per_second = 1'000'000;

// The id becomes a file name, so whatever could lead out of dir is refused: a slash, the names "."
// and "..", and a null byte, at which the system calls would end the path. An empty id would give
// the bare name ".json".
std::expected<fs::path, std::string> file_of(std::string_view program_id, const fs::path& dir) {
    if (program_id.empty() || program_id == "." || program_id == ".." ||
        program_id.find('/') != std::string_view::npos || program_id.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("Invalid program id for a log positions file: '{}'", program_id));
    return dir / (std::string(program_id) + ".json");
}

std::string errno_text(int err) { return std::strerror(err); }

// Both fields are required and checked for type before the entries are read. One bad entry fails
// the whole record, but unknown extra fields are ignored.
std::expected<LogPositions, std::string> from_json(std::string_view text) {
    boost::system::error_code ec;
    json::value doc = json::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    const auto* root = doc.if_object();
    if (!root) return std::unexpected("expected an object");
    const auto* positions = root->if_contains("last_position");
    const auto* refresh = root->if_contains("refresh_tailing");
    if (!positions) return std::unexpected("missing field `last_position`");
    if (!refresh) return std::unexpected("missing field `refresh_tailing`");
    if (!positions->is_object()) return std::unexpected("`last_position` is not an object");
    if (!refresh->is_bool()) return std::unexpected("`refresh_tailing` is not a boolean");
    LogPositions record;
    record.refresh_tailing = refresh->get_bool();
    for (const auto& [key, entry] : positions->get_object()) {
        const auto* obj = entry.if_object();
        const json::value* ts = obj ? obj->if_contains("timestamp") : nullptr;
        if (!ts || !ts->is_string()) return std::unexpected("missing or invalid field `timestamp`");
        // The text is kept as found, not checked for being a number; that happens when it is
        // compared.
        record.last_position[std::string(key)] = LogPositionData{std::string(ts->get_string())};
    }
    return record;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
    // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. "+5"
    // gives 5, while "+-5" is refused by the next test.
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The second condition refuses trailing characters, such as "12x", and the first catches text
    // without digits and values that do not fit 64 bits.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Floor division so that instants before the epoch keep a positive sub-second part.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string LogPositions::to_json() const {
    json::object positions;
    for (const auto& [key, data] : last_position) positions[key] = json::object{{"timestamp", data.timestamp}};
    json::object root;
    root["last_position"] = std::move(positions);
    root["refresh_tailing"] = refresh_tailing;
    return json::serialize(root);
}

std::expected<LogPositions, std::string> LogPositions::load(std::string_view program_id, const fs::path& dir) {
    auto file = file_of(program_id, dir);
    if (!file) return std::unexpected(file.error());
    // Read first, examined only when that fails: a follower loads the record for every store.
    auto text = support::fs::read_file(*file);
    if (!text) {
        const int read_error = text.error();
        struct stat st {};
        // Only a file that cannot be examined at all is replaced by a fresh record. If stat
        // succeeds, the file exists but could not be read, and the read error saved above is
        // reported, since stat may have changed errno.
        if (::stat(file->c_str(), &st) != 0) {
            LogPositions fresh;
            if (auto saved = fresh.save(program_id, dir); !saved) return std::unexpected(saved.error());
            return fresh;
        }
        return std::unexpected(fmt::format("{}: {}", file->string(), errno_text(read_error)));
    }
    return from_json(*text);
}

std::expected<void, std::string> LogPositions::save(std::string_view program_id, const fs::path& dir) const {
    auto file = file_of(program_id, dir);
    if (!file) return std::unexpected(file.error());
    // Readers (followers, channel tasks) may open the file at any moment: it is replaced whole, so
    // none sees half a record.
    const std::string text = to_json();
    auto saved = support::fs::replace_file(*file, text, 0640);
    // Only ENOENT leads to a second try; other errors, such as a full disk, go straight to the
    // caller.
    if (!saved && saved.error().code == ENOENT) {
        // The directory is missing (the first record ever): create it, then try again.
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ec.message());
        // create_directories applies the umask to the mode, so the mode is set explicitly.
        if (::chmod(dir.c_str(), 0750) != 0) return std::unexpected(errno_text(errno));
        saved = support::fs::replace_file(*file, text, 0640);
    }
    if (!saved) return std::unexpected(errno_text(saved.error().code));
    return {};
}

std::optional<std::string> LogPositions::get_timestamp(const std::string& key) const {
    auto it = last_position.find(key);
    if (it == last_position.end()) return std::nullopt;
    return it->second.timestamp;
}

std::expected<void, std::string> reset_log_position(std::string_view program_id, std::int64_t micros,
                                                    const fs::path& dir) {
    // A record that fails to load is replaced by an empty one, so an unreadable old file does not
    // stop the reset. Unlike advance, this stores micros exactly as given, without taking 60
    // seconds off.
    auto record = LogPositions::load(program_id, dir).value_or(LogPositions::new_());
    record.last_position[std::string(program_id)] = LogPositionData{std::to_string(micros)};
    record.refresh_tailing = false;
    return record.save(program_id, dir);
}

void LogPositions::update_log_position(std::string_view program_id, std::string_view timestamp, const fs::path& dir) {
    // A failed load continues with an empty record, and advance does the logging if the save fails
    // too.
    load(program_id, dir).value_or(new_()).advance(program_id, timestamp, dir);
}

void LogPositions::advance(std::string_view program_id, std::string_view timestamp, const fs::path& dir) {
    auto instant = support::codec::parse_rfc3339(timestamp);
    if (!instant) {
        log::debug(log::targets::program_logs, "Failed to parse log timestamp: {}", timestamp);
        // An unreadable timestamp leaves both the record and the file as they were.
        return;
    }
    // With 120 seconds and 1500 nanoseconds this gives (120 - 60) * 1000000 + 1 = 60000001; the
    // remaining 500 nanoseconds are cut off.
    const std::int64_t micros = (instant->seconds - 60) * micros_per_second + instant->nanos / 1000;
    last_position[std::string(program_id)] = LogPositionData{std::to_string(micros)};
    refresh_tailing = false;
    if (auto saved = save(program_id, dir); !saved)
        log::debug(log::targets::program_logs, "Error saving log positions for program {}: {}", program_id,
                   saved.error());
}

// The stored microseconds are split into whole seconds and a sub-second part, then compared with
// the parsed line. If either side cannot be read the answer is false, the same as for a line that
// is not newer.
bool LogPositions::is_log_after_last_timestamp(std::string_view log_timestamp, std::string_view stored) {
    auto micros = parse_signed(stored);
    if (!micros) return false;
    // Instants outside the calendar range the log timestamps can express count as unparsable.
    static const std::int64_t min_seconds = support::codec::days_from_civil(-262143, 1, 1) * 86400;
    // The first second of year 262143 is itself excluded, hence the -1.
    static const std::int64_t max_seconds = support::codec::days_from_civil(262143, 1, 1) * 86400 - 1;
    std::int64_t sub_second = *micros % micros_per_second;
    // The remainder takes the sign of the dividend in C++. For -1 microsecond it is -1, which
    // becomes 999999 here, while floor_div gives second -1; together they again mean one
    // microsecond before the epoch.
    if (sub_second < 0) sub_second += micros_per_second;
    const Instant stored_instant{floor_div(*micros, micros_per_second), static_cast<std::uint32_t>(sub_second * 1000)};
    if (stored_instant.seconds < min_seconds || stored_instant.seconds > max_seconds) return false;
    auto log_instant = support::codec::parse_rfc3339(log_timestamp);
    if (!log_instant) return false;
    return *log_instant > stored_instant;
}

}  // namespace velkari::parts::program_logs
