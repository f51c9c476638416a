// The device check's judgements at their edges, and what its findings look like when printed.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "check/report.hpp"
#include "check/verdicts.hpp"

using namespace velkari::check;
using namespace std::chrono;

namespace {

TEST(CheckVerdicts, HttpDates) {
    auto parsed = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->time_since_epoch(), seconds(784111777));
    EXPECT_TRUE(parse_http_date("Thu, 29 Feb 2024 23:59:59 GMT"));
    for (const char* bad :
         {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          "Sun, 31 Feb 2025 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:4x:37 GMT",
          "Sun, 06 Nox 1994 08:49:37 GMT"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}

TEST(CheckVerdicts, ClockOffsets) {
    EXPECT_EQ(clock_status(seconds(0)), Status::ok);
    EXPECT_EQ(clock_status(seconds(60)), Status::ok);
    EXPECT_EQ(clock_status(seconds(-61)), Status::warn);
    EXPECT_EQ(clock_status(seconds(300)), Status::warn);
    EXPECT_EQ(clock_status(seconds(301)), Status::fail);
    EXPECT_EQ(clock_status(hours(-1)), Status::fail);
    EXPECT_EQ(duration_text(seconds(-3600)), "1 h 0 min 0 s");
    EXPECT_EQ(duration_text(seconds(90061)), "1 d 1 h");
    EXPECT_EQ(duration_text(seconds(59)), "59 s");
}

TEST(CheckVerdicts, FreeSpaceAndInodes) {
    constexpr std::uint64_t MB = 1000 * 1000, GB = 1000 * MB;
    struct Case {
        std::uint64_t free, total;
        Status expected;
    } cases[] = {
        {5 * GB, 10 * GB, Status::ok},
        {GB, 5 * GB, Status::ok},          // 1 GB and 20 % are enough
        {999 * MB, 2 * GB, Status::warn},
        {2 * GB, 30 * GB, Status::warn},   // below 1 GB; below 10 %
        {200 * MB, 1 * GB, Status::warn},
        {199 * MB, 1 * GB, Status::fail},  // the 200 MB edge
        {3 * GB, 150 * GB, Status::warn},
        {2999 * MB, 150 * GB, Status::fail},  // the 2 % edge
        {0, 0, Status::ok},                                                   // nothing to measure
    };
    for (const auto& c : cases)
        EXPECT_EQ(space_status({c.free, c.total, 0, 0}), c.expected) << c.free << " of " << c.total;
    EXPECT_EQ(inode_status({0, 0, 10, 100}), Status::ok);
    EXPECT_EQ(inode_status({0, 0, 9, 100}), Status::warn);
    EXPECT_EQ(inode_status({0, 0, 1, 100}), Status::fail);
    EXPECT_EQ(inode_status({0, 0, 0, 0}), Status::ok);  // no fixed number of inodes
    EXPECT_EQ(size_text(1500 * MB), "1.5 GB");
    EXPECT_EQ(size_text(200 * MB), "200 MB");
}

TEST(CheckVerdicts, UnboundedLogs) {
    using Options = std::map<std::string, std::string>;
    EXPECT_TRUE(log_unbounded("json-file", {}));
    EXPECT_TRUE(log_unbounded("local", Options{{"max-file", "3"}}));
    EXPECT_TRUE(log_unbounded("json-file", Options{{"max-size", "-1"}}));
    EXPECT_FALSE(log_unbounded("json-file", Options{{"max-size", "10m"}}));
    EXPECT_FALSE(log_unbounded("journald", {}));
    EXPECT_FALSE(log_unbounded("none", {}));
}

TEST(CheckReport, SecretsNeverPrintedAndOneLinePerCheck) {
    Redactor redactor;
    redactor.add("s3cret");
    redactor.add("s3cret-and-more");
    redactor.add("ab");  // too short to be a secret; left alone
    std::vector<Outcome> outcomes = {
        ok("configuration", "agent_id a, about s3cret-and-more and s3cret\nsecond line"),
        fail("authentication", "refused: s3cret", "check\tit"),
        ok("agent", "fine"),
    };
    outcomes[2].hint = "never shown for ok";
    const std::string text = render_text(outcomes, redactor);
    EXPECT_EQ(text, "ok    configuration   agent_id a, about *** and *** second line\n"
                    "fail  authentication  refused: *** -> check it\n"
                    "ok    agent           fine\n");
    const auto parsed = boost::json::parse(render_json(outcomes, redactor));
    EXPECT_EQ(parsed, boost::json::parse(R"([
        {"check":"configuration","status":"ok","detail":"agent_id a, about *** and *** second line","hint":null},
        {"check":"authentication","status":"fail","detail":"refused: ***","hint":"check it"},
        {"check":"agent","status":"ok","detail":"fine","hint":null}])"));
    EXPECT_EQ(exit_status(outcomes), 1);
    outcomes.erase(outcomes.begin() + 1);
    EXPECT_EQ(exit_status(outcomes), 0);
}

}  // namespace
