/*
 * Pins how LogPositions keeps one JSON record per program id and how a stored position compares
 * with the time of a log line. The fixture cases drive load, save and update_log_position against
 * a throwaway folder and look at the result both through load and as raw bytes, so the file format
 * itself is held fixed. Stored positions are decimal text in microseconds since the Unix epoch,
 * one minute before the time passed in. The last two tests need no files: one compares log times
 * with stored text, the other checks the RFC 3339 parser.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "parts/program_logs/log_positions.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/log/log.hpp"

namespace fs = std::filesystem;
using velkari::parts::program_logs::LogPositions;

namespace {

// Gives each test a folder named after the process id and the test, so test processes running side
// by side do not share records.
class PositionsDir : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("positions-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would otherwise feed old records
        // into the test.
        fs::remove_all(root_);
        // Named but not created: one test checks the modes that load gives this folder, another
        // that a refused id leaves it absent.
        dir_ = root_ / "programs" / "log_positions";
    }
    void TearDown() override { fs::remove_all(root_); }
    // Returns the raw bytes, without going through LogPositions; a missing file reads as an empty
    // string.
    std::string read(const std::string& id) {
        std::ifstream in(dir_ / (id + ".json"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path root_, dir_;
};

TEST_F(PositionsDir, LoadingAnUnknownProgramCreatesItsFileWithModes) {
    auto record = LogPositions::load("prog-1", dir_);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_TRUE(record->last_position.empty());
    EXPECT_FALSE(record->refresh_tailing);
    EXPECT_EQ(read("prog-1"), R"({"last_position":{},"refresh_tailing":false})");
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir_ / "prog-1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(PositionsDir, UpdateStoresTheInstantMinusAMinuteAndMovesBackwardsToo) {
    LogPositions::update_log_position("p", "2024-05-01T12:00:00.123456789Z", dir_);
    EXPECT_EQ(read("p"), R"({"last_position":{"p":{"timestamp":"1714564740123456"}},"refresh_tailing":false})");
    LogPositions::update_log_position("p", "2024-05-01T13:00:00+02:00", dir_);
    EXPECT_EQ(LogPositions::load("p", dir_)->get_timestamp("p"), "1714561140000000");
    // Half a microsecond before the epoch, less a minute, is -60000000.5; cutting towards zero
    // would give -60000000.
    LogPositions::update_log_position("p", "1969-12-31T23:59:59.9999995Z", dir_);
    EXPECT_EQ(LogPositions::load("p", dir_)->get_timestamp("p"), "-60000001");  // floored, not rounded

    velkari::log::init(velkari::log::Level::debug);
    velkari::log::Capture capture;
    // Text that does not parse leaves the stored position as it was and is reported at debug
    // level, hence the log level set above.
    LogPositions::update_log_position("p", "yesterday", dir_);
    EXPECT_EQ(LogPositions::load("p", dir_)->get_timestamp("p"), "-60000001");
    EXPECT_TRUE(capture.contains("DEBUG: Failed to parse log timestamp: yesterday"));
}

TEST_F(PositionsDir, UpdateClearsRefreshTailingAndKeepsOtherKeys) {
    LogPositions record;
    record.refresh_tailing = true;
    record.last_position["other"] = {"5"};
    ASSERT_TRUE(record.save("p", dir_));
    LogPositions::update_log_position("p", "2024-05-01T12:00:00Z", dir_);
    auto loaded = LogPositions::load("p", dir_).value();
    EXPECT_FALSE(loaded.refresh_tailing);
    EXPECT_EQ(loaded.get_timestamp("other"), "5");
    EXPECT_EQ(loaded.get_timestamp("p"), "1714564740000000");
}

TEST_F(PositionsDir, BadFilesFailToLoadAndTheNextAdvanceRepairsThem) {
    fs::create_directories(dir_);
    const std::pair<const char*, const char*> cases[] = {
        {"empty", ""},
        {"truncated", R"({"last_position":{"p":{"timest)"},
        {"no refresh", R"({"last_position":{}})"},
        {"no timestamp", R"({"last_position":{"p":{}},"refresh_tailing":false})"},
        {"number timestamp", R"({"last_position":{"p":{"timestamp":5}},"refresh_tailing":false})"},
    };
    // Opening the stream truncates the file, so each case replaces the one before. Load creates a
    // missing file but must not overwrite a bad one.
    for (const auto& [name, content] : cases) {
        std::ofstream(dir_ / "p.json") << content;
        EXPECT_FALSE(LogPositions::load("p", dir_).has_value()) << name;
        EXPECT_EQ(read("p"), content) << name;  // left untouched
    }
    LogPositions::update_log_position("p", "2024-05-01T12:00:00Z", dir_);
    EXPECT_EQ(LogPositions::load("p", dir_)->get_timestamp("p"), "1714564740000000");
    // Key order is free and unknown keys are ignored at both levels.
    std::ofstream(dir_ / "q.json")
        << R"({"refresh_tailing":true,"extra":1,"last_position":{"q":{"timestamp":"7","x":0}}})";
    EXPECT_EQ(LogPositions::load("q", dir_)->get_timestamp("q"), "7");
}

TEST_F(PositionsDir, IdsThatAreNotOneFileNameAreRefused) {
    for (const char* id : {"", ".", "..", "a/b", "../escape", "/abs"}) {
        EXPECT_FALSE(LogPositions::load(id, dir_).has_value()) << id;
        EXPECT_FALSE(LogPositions::new_().save(id, dir_).has_value()) << id;
    }
    // This is where "../escape" would land if the id were joined to dir_ unchecked.
    EXPECT_FALSE(fs::exists(root_ / "programs" / "escape.json"));
    // The id is refused before the folder is made, by load and save alike.
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(PositionsDir, SaveLeavesNoTemporaryFiles) {
    for (int i = 0; i < 3; ++i) LogPositions::update_log_position("p", "2024-05-01T12:00:00Z", dir_);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"p.json"});
}

TEST(LogPositionCompare, Table) {
    struct Case {
        const char* log;
        const char* stored;
        bool after;
    };
    // 1714564740 is 11:59:00 UTC. The comparison is strict and keeps the log's nanoseconds:
    // .1234561 is 100 ns past the stored .123456. Stored text that is not a signed 64-bit decimal
    // number yields false, never an error.
    const Case cases[] = {
        {"2024-05-01T11:59:00.123456Z", "1714564740123456", false},   // equal instant
        {"2024-05-01T11:59:00.123457Z", "1714564740123456", true},
        {"2024-05-01T11:59:00.1234561Z", "1714564740123456", true},   // nanosecond precision
        {"2024-05-01T13:59:00.123457+02:00", "1714564740123456", true},
        {"2024-05-01T11:59:00.123457Z", "+1714564740123456", true},
        {"2024-05-01T11:59:00.123457Z", "17e3", false},
        {"2024-05-01T11:59:00.123457Z", "", false},
        {"2024-05-01T11:59:00.123457Z", "+-5", false},
        {"2024-05-01T11:59:00.123457Z", " 5", false},
        {"2024-05-01T11:59:00.123457Z", "99999999999999999999", false},
        {"2024-05-01T11:59:00.123457Z", "-9223372036854775808", false},  // outside the calendar
        {"1969-12-31T23:59:59.9999999Z", "-1", true},
        {"1969-12-31T23:59:59.999999Z", "-1", false},
        {"not a time", "0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogPositions::is_log_after_last_timestamp(c.log, c.stored), c.after) << c.log << " vs " << c.stored;
}

TEST(Rfc3339, ParsesAndRefuses) {
    using velkari::support::codec::parse_rfc3339;
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z")->seconds, 0);
    // A leap day with lower-case separators; the fraction is scaled to nanoseconds, so .5 gives
    // 500000000.
    EXPECT_EQ(parse_rfc3339("2024-02-29t10:00:00.5z")->nanos, 500000000u);
    EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00+01:00")->seconds, 0);
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-01T12:00:00", "2024-05-01T24:00:00Z", "2024-05-01",
                            "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zjunk", "2024-13-01T12:00:00Z"})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

}  // namespace
