// The process-wide logger: one line per record on standard error,
// "<RFC 3339 UTC> [Quorvel Agent] <LEVEL>: <message>". Every record carries a
// target (the writing module's path) that serves only for filtering.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log/targets.hpp"

namespace velkari::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// Installs the logger with the given global level. Safe to call more than once.
void init(Level level);

// Whether a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record (no formatting).
void write(Level level, std::string_view target, std::string_view message);

// Flushes standard error; used before the process ends abruptly.
void flush();

// Observes every record that passes the filter, in addition to standard error.
// Returns an id for remove_observer. Meant for tests of modules that log.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::trace, target, f, std::forward<Args>(a)...);
}

// RAII observer that collects formatted "LEVEL: message" texts (tests).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;   // "INFO: text"
    bool contains(std::string_view line) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
    int id_;
};

}  // namespace velkari::log
