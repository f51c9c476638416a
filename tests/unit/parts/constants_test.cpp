/*
 * Checks how a log level is chosen from an optional text, how error codes turn into messages, and
 * that a fatal error ends the whole process.
 */
#include <gtest/gtest.h>

#include "parts/constants/constants.hpp"
#include "parts/errors/errors.hpp"

using velkari::log::Level;
using velkari::parts::constants::parse_log_filter_level;

// Only the five exact lower-case names are recognised. An unset value, other case, a leading space
// or a near miss such as "warning" gives info.
TEST(LogFilterLevel, Table) {
    struct Case {
        std::optional<std::string_view> value;
        Level level;
    };
    const Case cases[] = {
        {"error", Level::error},  {"warn", Level::warn},       {"info", Level::info},   {"debug", Level::debug},
        {"trace", Level::trace},  {std::nullopt, Level::info}, {"DEBUG", Level::info},  {"off", Level::info},
        {"warning", Level::info}, {"", Level::info},           {" debug", Level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter_level(c.value), c.level) << c.value.value_or("<unset>");
}

// The coded form joins code and text with " - ", as the first check shows.
TEST(ErrorCodes, CodesTextsAndCodedForm) {
    using velkari::parts::errors::ErrorCode;
    using namespace velkari::parts::errors;
    EXPECT_EQ(coded(ErrorCode::UnknownAuthError), "QRV-E10002 - Unhandled/unknown authentication error.");
    EXPECT_EQ(code_of(ErrorCode::WireguardConfigRequest), "QRV-E10015");
    EXPECT_EQ(code_of(ErrorCode::OsNotCompatible), "QRV-E10004");
    EXPECT_EQ(text_of(ErrorCode::LocalStateNotify), "Cannot notify the server of the local system state.");
    EXPECT_EQ(coded(ErrorCode::ConfigMissingAgentSecret),
              "QRV-E10009 - The configuration YAML file is missing the Agent secret key.");
}

TEST(FatalError, EndsTheProcessFromAnyThread) {
    // The call comes from a second thread, yet the process must exit with 1. The brackets are
    // escaped because the pattern is a regular expression.
    EXPECT_EXIT(
        {
            std::thread([] { velkari::parts::errors::fatal_error("boom"); }).join();
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        ::testing::ExitedWithCode(1), "\\[Quorvel Agent\\] ERROR: Error: boom");
}
