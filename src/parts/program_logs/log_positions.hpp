// Each program's stored log position: up to which instant its container log has been
// handed to shipping, so a restarted follower resumes near there. One small JSON file per program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velkari::parts::program_logs {

inline const std::filesystem::path default_positions_dir = "/opt/quorvel/programs/log_positions";

struct LogPositionData {
    std::string timestamp;  // signed decimal microseconds since the epoch
};

struct LogPositions {
    std::map<std::string, LogPositionData> last_position;
    bool refresh_tailing = false;

    static LogPositions new_() { return {}; }

    // The program's record; a missing file is created with an empty record.
    static std::expected<LogPositions, std::string> load(std::string_view program_id,
                                                         const std::filesystem::path& dir = default_positions_dir);
    // Replaces the program's file (mode 0640; the directory is created with mode 0750).
    std::expected<void, std::string> save(std::string_view program_id,
                                          const std::filesystem::path& dir = default_positions_dir) const;

    std::optional<std::string> get_timestamp(const std::string& key) const;

    // Records that a line stamped `timestamp` (RFC 3339) was handed to shipping:
    // stores that instant minus 60 seconds. Never fails; problems are logged.
    static void update_log_position(std::string_view program_id, std::string_view timestamp,
                                    const std::filesystem::path& dir = default_positions_dir);
    // The same on a record already loaded: advances it and saves it.
    void advance(std::string_view program_id, std::string_view timestamp,
                 const std::filesystem::path& dir = default_positions_dir);

    // Whether the log line's instant lies strictly after the stored position.
    static bool is_log_after_last_timestamp(std::string_view log_timestamp, std::string_view stored);

    std::string to_json() const;
};

// Stores `micros` as the program's position with refresh_tailing cleared (used after a start).
std::expected<void, std::string> reset_log_position(std::string_view program_id, std::int64_t micros,
                                                    const std::filesystem::path& dir = default_positions_dir);

}  // namespace velkari::parts::program_logs
