/*
 * Sends log records to standard error through one shared spdlog logger and passes each of them to
 * the registered observers as well. The level and target filter sits in enabled(), which the
 * header's log() template consults before it calls write(); write() itself filters nothing. The
 * logger is built on first use, so records written before init() still come out, at the default
 * level. Capture is an observer that keeps the texts in memory. The logger and the observer table
 * have a mutex each.
 */
#include "support/log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace velkari::log {
namespace {

constexpr std::string_view level_word(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Debian's compiled spdlog ignores SPDLOG_LEVEL_NAMES, so the level words come from a custom flag.
class LevelWordFlag final : public spdlog::custom_flag_formatter {
public:
    // spdlog's critical has no counterpart in Level and prints as ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view word = "INFO";
        switch (msg.level) {
            case spdlog::level::err:
            case spdlog::level::critical: word = "ERROR"; break;
            case spdlog::level::warn: word = "WARN"; break;
            case spdlog::level::info: word = "INFO"; break;
            case spdlog::level::debug: word = "DEBUG"; break;
            case spdlog::level::trace: word = "TRACE"; break;
            default: break;
        }
        dest.append(word.data(), word.data() + word.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWordFlag>(); }
};

// The HTTP and engine clients' own records never reach the log.
constexpr std::string_view suppressed_prefixes[] = {targets::http, targets::docker};

// Level numbers grow with verbosity, so a record passes when its number is not above this one: at
// info (2), warn (1) passes and debug (3) is dropped.
std::atomic<int> global_level{static_cast<int>(Level::info)};
std::mutex logger_mutex;
std::shared_ptr<spdlog::logger> logger;

std::mutex observers_mutex;
std::map<int, Observer> observers;
int next_observer_id = 1;

std::shared_ptr<spdlog::logger> get_logger() {
    std::lock_guard lock(logger_mutex);
    if (!logger) {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        // The flag must be added before set_pattern, which compiles the pattern and looks up %* at
        // that moment. The literal Z is true only because the formatter was made with UTC time.
        formatter->add_flag<LevelWordFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%SZ [Quorvel Agent] %*: %v");
        sink->set_formatter(std::move(formatter));
        logger = std::make_shared<spdlog::logger>("velkari", std::move(sink));
        // Lets everything through here, since spdlog's own default of info would drop debug and
        // trace records that enabled() had accepted.
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
    }
    return logger;
}

}  // namespace

void init(Level level) {
    global_level.store(static_cast<int>(level));
    get_logger();
}

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > global_level.load(std::memory_order_relaxed)) return false;
    // A plain prefix match: targets nested below a suppressed one are dropped too, at every level,
    // errors included.
    return std::none_of(std::begin(suppressed_prefixes), std::end(suppressed_prefixes),
                        [&](std::string_view p) { return target.substr(0, p.size()) == p; });
}

void write(Level level, std::string_view target, std::string_view message) {
    // The message goes in as an argument, so braces inside it are not read as format fields.
    get_logger()->log(to_spdlog(level), "{}", message);
    std::lock_guard lock(observers_mutex);
    // Observers run with the mutex held, so one that logs, adds or removes an observer would
    // deadlock.
    for (auto& [id, observer] : observers) observer(level, target, message);
}

void flush() {
    if (auto l = get_logger()) l->flush();
    std::fflush(stderr);
}

int add_observer(Observer observer) {
    std::lock_guard lock(observers_mutex);
    int id = next_observer_id++;
    observers.emplace(id, std::move(observer));
    return id;
}

// Waits for a delivery in progress, so the observer is not running once this returns. An unknown
// id does nothing.
void remove_observer(int id) {
    std::lock_guard lock(observers_mutex);
    observers.erase(id);
}

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

Capture::Capture() : state_(std::make_shared<State>()) {
    // The lambda holds the state by shared pointer rather than the Capture itself.
    id_ = add_observer([state = state_](Level level, std::string_view, std::string_view message) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(fmt::format("{}: {}", level_word(level), message));
    });
}

Capture::~Capture() { remove_observer(id_); }

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool Capture::contains(std::string_view line) const {
    std::lock_guard lock(state_->mutex);
    // Compares whole lines, level word included: "INFO: text" is found, "text" alone is not.
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

void Capture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace velkari::log
