/*
 * Turns an environment variable into a log level, with the text matching kept apart from the
 * cached lookup.
 */
#include "parts/constants/constants.hpp"

#include <cstdlib>

namespace velkari::parts::constants {

log::Level parse_log_filter_level(std::optional<std::string_view> value) {
    if (!value) return log::Level::info;
    // Matching is exact and case-sensitive: "DEBUG" falls through to info.
    if (*value == "error") return log::Level::error;
    if (*value == "warn") return log::Level::warn;
    if (*value == "info") return log::Level::info;
    if (*value == "debug") return log::Level::debug;
    if (*value == "trace") return log::Level::trace;
    return log::Level::info;
}

log::Level log_filter_level() {
    // Concurrent first callers wait for this one initialisation.
    static const log::Level level = [] {
        const char* raw = std::getenv("LOG_FILTER_LEVEL");
        // A string_view must not be built from a null pointer, so unset becomes nullopt.
        return parse_log_filter_level(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    }();
    return level;
}

}  // namespace velkari::parts::constants
