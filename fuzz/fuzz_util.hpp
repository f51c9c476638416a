// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "support/log/log.hpp"

namespace velkari::fuzz {

// Standard error as the process started with it: libFuzzer and the sanitizers report there.
inline FILE* report_stream = stderr;

// The agent's records go nowhere, but at the most detailed level, so that their formatting runs too.
// The logger writes to the C `stderr` stream it finds when it is created; libFuzzer and the
// sanitizers keep writing to the descriptor itself.
inline void quiet_agent_log() {
    report_stream = stderr;
    if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
    log::init(log::Level::trace);
}

// A property of the code under test that must hold: otherwise a crash that libFuzzer records.
inline void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(report_stream, "fuzz check failed: %s\n", what);
    std::fflush(report_stream);
    std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first line feed, and the rest after it (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {text, {}};
    return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace velkari::fuzz

// The two entry points of a target that reads each input as text and needs nothing set up but the
// quiet log: `run` is a function of a std::string_view. A macro, because libFuzzer looks the entry
// points up by name in the target's own program.
#define VELKARI_FUZZ_TEXT_TARGET(run)                                                    \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                 \
        velkari::fuzz::quiet_agent_log();                                                \
        return 0;                                                                        \
    }                                                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) { \
        run(velkari::fuzz::text_of(bytes, size));                                        \
        return 0;                                                                        \
    }
