// Constants of the agent and the log-level setting from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "support/log/log.hpp"

namespace velkari::parts::constants {

inline constexpr std::string_view agent_version = "1.0.18";
// The architecture the program was built for, in the cloud's (Debian's) names: a constant of the
// build, never detected at run time.
#if defined(__aarch64__)
inline constexpr std::string_view architecture = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view architecture = "amd64";
#else
#error "no architecture name for this target: add its name as the cloud knows it"
#endif
inline constexpr std::string_view config_path = "config/default.yml";
inline constexpr std::string_view programs_dir = "/opt/quorvel/programs";
// The period of the online check, which authenticates each time (the device check prices the
// kernel configuration sent with it).
inline constexpr std::chrono::seconds c2c_reconnect_time{4};

// Maps a LOG_FILTER_LEVEL value to a level; unset or unknown values give info.
log::Level parse_log_filter_level(std::optional<std::string_view> value);

// LOG_FILTER_LEVEL, read once on first use; the answer holds for the life of the process.
log::Level log_filter_level();

}  // namespace velkari::parts::constants
