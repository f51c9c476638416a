// Channel grants (decoding, the request, refusals), the log record bytes, the error forms, and the
// channel manager against the fake cloud's grants and real loopback WebSocket servers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/fake_cloud.hpp"
#include "parts/program_logs/log_positions.hpp"
#include "support/codec/base64.hpp"
#include "support/eventually.hpp"
#include "support/run_coroutine.hpp"
#include "support/ws_test_server.hpp"

using namespace std::chrono_literals;
using namespace velkari::channel_manager;
using velkari::support::async::awaitable;
using velkari::support::async::Guarded;
using velkari::testing::eventually;
using velkari::testing::FakeCloud;
using velkari::testing::run;
using velkari::testing::TargetCapture;
using velkari::testing::WsTestServer;
namespace fs = std::filesystem;
namespace json = boost::json;
using Err = ChannelProviderErr::Kind;

namespace {

// Captured log lines read as target, level, colon, text, for example
// "velkari::channel_manager::manager DEBUG: Sent 250 logs for batching.", so the tests put these
// targets in front of the text they expect.
const std::string manager_t = "velkari::channel_manager::manager";
const std::string api_t = "velkari::channel_manager::api";

// Compares whole lines: a line that merely begins with or includes the text does not count. Where
// the end of a line is not fixed, the grant request test uses starts_with instead.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The inner record of a log record's text: {"body":...,"createdAt":...}.
std::string inner_of(const std::string& record) {
    // The size check is not fatal, so a record with extra keys is reported and still decoded. Text
    // that is not JSON, or a record without "payload", throws here and fails the calling test.
    auto outer = json::parse(record).as_object();
    EXPECT_EQ(outer.size(), 1u);
    return velkari::support::codec::base64_decode(outer.at("payload").as_string()).value();
}

// One grant in the JSON shape that decode_channel_grants accepts. The default type is one the
// manager opens; a test passes another type to provoke a refusal.
json::object grant(const std::string& url, const std::string& name, const std::string& program,
                   const std::string& type = "program-log-channel") {
    return json::object{{"url", url}, {"channelName", name}, {"channelType", {{"type", type}, {"programId", program}}}};
}

// A scratch directory with a configuration file for one agent id, and its own positions directory.
class ChannelManagerTest : public ::testing::Test {
protected:
    // The unique id names the directory, the agent in the configuration and the fake cloud, so all
    // three belong to the same agent. It has to be made first, because each later step uses it.
    void SetUp() override {
        id_ = velkari::testing::unique_agent_id("chm");
        dir_ = fs::temp_directory_path() / id_;
        fs::create_directories(dir_);
        // The stream is a temporary: it is closed, and the file is complete on disk, at the end of
        // this statement. client() can therefore load the file at any point in a test.
        std::ofstream(dir_ / "default.yml") << "agent_id: " << id_ << "\nagent_secret: \"s3cr et\"\n";
        cloud_ = std::make_unique<FakeCloud>(id_);
    }
    // The positions directory lies inside dir_, so whatever a manager saved goes with it.
    void TearDown() override { fs::remove_all(dir_); }

    // Scripts a single 200 answer for the grants endpoint with these grants as its JSON body. Call
    // it before initialize, which makes the request.
    void grant_channels(json::array grants) {
        cloud_->script("GET", "/agent/authenticated/web-socket-channels",
                       json::array{json::object{{"status", 200}, {"json", std::move(grants)}}});
    }
    // Loads the configuration anew on each call, so the file written by SetUp must exist by then.
    std::shared_ptr<ChannelApiClient> client() {
        return ChannelApiClient::new_(velkari::parts::config::AgentConfig::load(dir_ / "default.yml"));
    }
    // Each call builds a separate manager with its own client, but all managers of a test share
    // the positions directory that position_file reads.
    ChannelManager manager() { return ChannelManager::new_(client(), dir_ / "positions"); }
    // The saved position of a program as raw text. A file that does not exist gives an empty
    // string instead of an error, so a test can poll this until the manager has written it.
    std::string position_file(const std::string& program) {
        std::ifstream in(dir_ / "positions" / (program + ".json"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string id_;
    fs::path dir_;
    // Held by pointer because it is built from the id, which exists only once SetUp has run.
    std::unique_ptr<FakeCloud> cloud_;
};

}  // namespace

TEST(ChannelGrants, DecodesStrictlyAndKeepsOrder) {
    struct Case {
        std::string body;
        std::optional<std::vector<std::string>> names;  // nothing: refused
    };
    // Unknown extra keys are accepted, both in the grant and in its channel type. A missing field,
    // a field of the wrong type or a null refuses the whole body, as does a top level that is not
    // an array. The names "b", "a" come back in that order, which a decoder that sorted them would
    // fail.
    const std::vector<Case> cases = {
        {"[]", std::vector<std::string>{}},
        {R"([{"url":"wss://a/x","channelName":"b","channelType":{"type":"t","programId":"p"}},
             {"url":"ws://c","channelName":"a","channelType":{"type":"t","programId":"q","extra":1},"more":[1]}])",
         std::vector<std::string>{"b", "a"}},
        {R"([{"url":"u","channelName":"n","channelType":{"type":"t"}}])", std::nullopt},
        {R"([{"url":"u","channelName":"n","channelType":"program-log-channel"}])", std::nullopt},
        {R"([{"url":"u","channelType":{"type":"t","programId":"p"}}])", std::nullopt},
        {R"([{"url":1,"channelName":"n","channelType":{"type":"t","programId":"p"}}])", std::nullopt},
        {R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":null}}])", std::nullopt},
        {R"({"grants":[]})", std::nullopt},
        {R"([1])", std::nullopt},
        {"[", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_channel_grants(c.body);
        // Fatal on purpose: past this line both sides hold a value or neither does, so c.names can
        // be dereferenced below whenever decoded holds grants.
        ASSERT_EQ(decoded.has_value(), c.names.has_value()) << c.body;
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
            continue;
        }
        std::vector<std::string> names;
        for (const auto& g : *decoded) names.push_back(g.channel_name);
        EXPECT_EQ(names, *c.names) << c.body;
    }
    // The table above compares names only; this grant checks the remaining fields, with the port
    // and query of the URL kept as sent.
    auto one = decode_channel_grants(
        R"([{"url":"wss://h:1/p?t=1","channelName":"n","channelType":{"type":"program-log-channel","programId":"p1"}}])");
    ASSERT_TRUE(one && one->size() == 1);
    EXPECT_EQ((*one)[0].url, "wss://h:1/p?t=1");
    EXPECT_EQ((*one)[0].channel_type.type, "program-log-channel");
    EXPECT_EQ((*one)[0].channel_type.program_id, "p1");
}

TEST(ChannelGrants, RefusalBodiesAreDecodedByByteOrderMarkThenCharset) {
    struct Case {
        std::string body, content_type, text;
    };
    // A byte order mark wins over the charset: EF BB BF followed by C3 A9 gives one "é" though the
    // header says iso-8859-1, which would read two characters. Without a mark or a known charset
    // the bytes are taken as UTF-8, and an invalid one becomes U+FFFD (EF BF BD). The UTF-16
    // bodies carry an explicit length because a plain literal would end at its first zero byte.
    // The literal with the UTF-8 mark is split since "caf" would otherwise be read as more hex
    // digits of \xbf.
    const std::vector<Case> cases = {
        {"denied", "", "denied"},
        {"caf\xc3\xa9", "text/plain", "caf\xc3\xa9"},
        {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
        {"caf\xe9", "text/plain;charset=\"latin1\"", "caf\xc3\xa9"},
        {"\xef\xbb\xbf"
         "caf\xc3\xa9",
         "text/plain; charset=iso-8859-1", "caf\xc3\xa9"},
        {std::string("\xff\xfeh\0i\0", 6), "text/plain; charset=utf-8", "hi"},
        {std::string("\xfe\xff\0h\0i", 6), "", "hi"},
        {std::string("h\0i\0", 4), "text/plain; charset=UTF-16LE", "hi"},
        {"bad \xff end", "", "bad \xef\xbf\xbd end"},
        {"caf\xe9", "text/plain; charset=no-such-encoding", "caf\xef\xbf\xbd"},
        {"caf\xe9", "text/plain; charset=../../tmp/x", "caf\xef\xbf\xbd"},
        // Sequences beyond U+10FFFF, which the converter itself lets through.
        {"x \xf4\x90\x80\x80 y", "", "x \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd y"},
        {"/\xf6\x89\x89\x89", "text/plain; charset=utf-8", "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

TEST(LogRecord, BytesFollowTheRecordFormat) {
    struct Case {
        std::string message, timestamp, inner;
    };
    // createdAt counts nanoseconds since 1970 in UTC: 14:00:00.5 at +02:00 is 12:00:00.5Z, hence
    // 1714564800500000000, and half a second before 1970 is -500000000. The year 9999 would need
    // about 2.5e20, more than a signed 64-bit integer holds (about 9.2e18), and gives null.
    // Control characters are escaped, "é" stays as it is, and an invalid byte becomes U+FFFD. The
    // expected values are whole strings, so key order and the absence of spaces count too.
    const std::vector<Case> cases = {
        {"hello\n", "2024-05-01T12:00:00.123456789Z", R"({"body":"hello\n","createdAt":1714564800123456789})"},
        {"x", "2024-05-01T14:00:00.5+02:00", R"({"body":"x","createdAt":1714564800500000000})"},
        {"", "1969-12-31T23:59:59.5Z", R"({"body":"","createdAt":-500000000})"},
        {"far", "9999-12-31T23:59:59Z", R"({"body":"far","createdAt":null})"},
        {"q\"\\\t\r\b\f\x01 \xc3\xa9", "1970-01-01T00:00:00Z",
         "{\"body\":\"q\\\"\\\\\\t\\r\\b\\f\\u0001 \xc3\xa9\",\"createdAt\":0}"},
        {"bad \xff", "1970-01-01T00:00:01Z", "{\"body\":\"bad \xef\xbf\xbd\",\"createdAt\":1000000000}"},
    };
    for (const auto& c : cases) {
        // A record can be made in two ways, as a JSON value from create_payload or directly as
        // text by record_text. Both must give the same bytes, so a change to one needs the same
        // change in the other.
        const std::string record = json::serialize(ChannelManager::create_payload(c.message, c.timestamp));
        EXPECT_TRUE(record.starts_with(R"({"payload":")")) << record;
        EXPECT_EQ(inner_of(record), c.inner) << c.timestamp;
        EXPECT_EQ(ChannelManager::record_text(c.message, c.timestamp), record) << c.timestamp;
    }
}

TEST(ChannelProviderErr, DisplayAndDiagnosticForms) {
    struct Case {
        Err kind;
        std::string display, diagnostic;
    };
    // Each kind has its own wording in the display form, while the diagnostic form is the name of
    // the kind with the message quoted in brackets. Other tests here compare diagnostic strings,
    // so a change of form breaks them as well.
    const std::vector<Case> cases = {
        {Err::WebSocketConnErr, "WebSocket connection failed: t", R"(WebSocketConnErr("t"))"},
        {Err::UnknownWebSocketTypeReturned, "Unknown type of web socket returned: t",
         R"(UnknownWebSocketTypeReturned("t"))"},
        {Err::CannotSendMsgErr, "Cannot send message: t", R"(CannotSendMsgErr("t"))"},
        {Err::NoChannelFound, "No channel found for the given parameter: t", R"(NoChannelFound("t"))"},
        {Err::NoGrants, "No channel grants: t", R"(NoGrants("t"))"},
        {Err::TimeoutErr, "Timeout error: t", R"(TimeoutErr("t"))"},
        {Err::NoAcknowledgmentErr, "No ack received error: t", R"(NoAcknowledgmentErr("t"))"},
        {Err::SocketErr, "Socket error: t", R"(SocketErr("t"))"},
    };
    for (const auto& c : cases) {
        ChannelProviderErr e{c.kind, "t"};
        EXPECT_EQ(e.display(), c.display);
        EXPECT_EQ(e.diagnostic(), c.diagnostic);
    }
    // The diagnostic form escapes the message: quotes, the line break and the backslash each come
    // out as two characters, which keeps the result on one line.
    EXPECT_EQ((ChannelProviderErr{Err::NoGrants, "a \"b\"\n\\"}).diagnostic(), R"(NoGrants("a \"b\"\n\\"))");
}

TEST(ChannelTable, RowsAlignUnderTheHeader) {
    // A column is as wide as its longest cell, header included: "program-log-channel-p1" has 22
    // characters, so with a space on each side its border has 24 dashes. Names align left and
    // counts right, and no line break follows the last border.
    EXPECT_EQ(render_channel_table({{"program-log-channel-p1", 0}, {"c", 12}}),
              "+------------------------+-----------------+\n"
              "| Channel                | Pings in flight |\n"
              "+------------------------+-----------------+\n"
              "| program-log-channel-p1 |               0 |\n"
              "| c                      |              12 |\n"
              "+------------------------+-----------------+");
    // Without rows the header alone sets the widths, and both borders around the empty body
    // remain.
    EXPECT_EQ(render_channel_table({}), "+---------+-----------------+\n"
                                        "| Channel | Pings in flight |\n"
                                        "+---------+-----------------+\n"
                                        "+---------+-----------------+");
}

TEST_F(ChannelManagerTest, GrantRequestCarriesExactlyItsHeadersAndReportsFailures) {
    TargetCapture capture;
    struct Case {
        json::object answer;
        bool obtained;
        std::string line_start;  // of the api debug line; empty: none
    };
    // One success, then a failure at each stage: a refusing status, a body that does not decode,
    // and a connection dropped without an answer. All three failures come back as an empty
    // optional, so the debug line is what tells them apart.
    const std::vector<Case> cases = {
        {{{"status", 200}, {"body", "[]"}}, true, ""},
        {{{"status", 401}, {"body", "agent not known"}, {"headers", {{"Content-Type", "text/plain"}}}},
         false,
         "Channel grants request failed with status 401: agent not known"},
        {{{"status", 200}, {"body", R"([{"url":"u","channelName":"n","channelType":"x"}])"}},
         false,
         "Failed to deserialize response: "},
        {{{"status", 200}, {"drop", true}}, false, "Failed to send request: "},
    };
    for (const auto& c : cases) {
        // Lines left by the previous case could otherwise satisfy the search below.
        capture.clear();
        cloud_->script("GET", "/agent/authenticated/web-socket-channels", json::array{c.answer});
        auto grants = run([&]() -> awaitable<std::optional<std::vector<ChannelGrant>>> {
            auto api = client();
            co_return co_await api->get_channel_grants();
        });
        EXPECT_EQ(grants.has_value(), c.obtained) << json::serialize(c.answer);
        if (grants) {
            EXPECT_TRUE(grants->empty());
        }
        // Starts true when no line is expected, so the success case passes without a match.
        bool seen = c.line_start.empty();
        for (const auto& line : capture.lines())
            if (line.starts_with(api_t + " DEBUG: " + c.line_start)) seen = true;
        EXPECT_TRUE(seen) << c.line_start;
        // The agent secret must not show up in any captured line, including those that report a
        // failed request.
        for (const auto& line : capture.lines()) EXPECT_EQ(line.find("s3cr et"), std::string::npos) << line;
    }
    auto seen = cloud_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/agent/authenticated/web-socket-channels");
    // Fatal because the lines below index up to 3. The count also fails the test if the client
    // starts to send a further header. For Host only the name is compared.
    ASSERT_EQ(seen[0].headers.size(), 4u);
    EXPECT_EQ(seen[0].headers[0].first, "Host");
    EXPECT_EQ(seen[0].headers[1], (std::pair<std::string, std::string>{"Accept", "application/json"}));
    EXPECT_EQ(seen[0].headers[2], (std::pair<std::string, std::string>{"Agent-ID", id_}));
    EXPECT_EQ(seen[0].headers[3], (std::pair<std::string, std::string>{"Agent-Secret", "s3cr et"}));
}

TEST_F(ChannelManagerTest, InitializeOpensGrantsInOrderUntilTheFirstFailure) {
    TargetCapture capture;
    WsTestServer plain;
    WsTestServer tls(WsTestServer::Tls::localhost);
    // Two grants share the name of p2, first on the TLS server and then on the plain one. The
    // fourth has a type the manager does not know, and the fifth is valid but comes after it.
    grant_channels(json::array{grant(plain.url("/a"), "program-log-channel-p1", "p1"),
                               grant(tls.url("/b"), "program-log-channel-p2", "p2"),
                               grant(plain.url("/c"), "program-log-channel-p2", "p2"),
                               grant(plain.url("/d"), "weird", "p3", "metrics-channel"),
                               grant(plain.url("/e"), "program-log-channel-p4", "p4")});
    auto fresh = std::make_shared<Guarded<bool>>(true);
    auto outcome = run([&]() -> awaitable<std::pair<ChannelResult<>, std::vector<std::string>>> {
        auto m = manager();
        auto result = co_await m.initialize(fresh);
        std::vector<std::string> names;
        // The lock is declared after the manager, so it is released before the manager is
        // destroyed when the coroutine ends. The names are copied out because the map does not
        // outlive this block.
        auto map = co_await m.managed_channels->lock();
        for (const auto& entry : *map) names.push_back(entry.first);
        co_return std::pair{result, names};
    });
    ASSERT_FALSE(outcome.first);
    EXPECT_EQ(outcome.first.error().diagnostic(), R"(UnknownWebSocketTypeReturned("metrics-channel"))");
    // The second grant of a name replaces the first; the grant after the failure is not tried.
    EXPECT_EQ(outcome.second, (std::vector<std::string>{"program-log-channel-p1", "program-log-channel-p2"}));
    // The plain server sees /a and /c, the TLS server /b. A third connection here would mean that
    // /d was dialled in spite of its type, or that /e was tried after the failure.
    EXPECT_EQ(plain.accepted(), 2u);
    EXPECT_EQ(tls.accepted(), 1u);
    EXPECT_TRUE(plain.connection(0).request.starts_with("GET /a HTTP/1.1"));
    // The flag began as true and is cleared even though initialize returned an error.
    EXPECT_FALSE(run([&]() -> awaitable<bool> { co_return co_await fresh->get(); }));
}

TEST_F(ChannelManagerTest, TasksStartEvenWhenNoGrantsCouldBeObtained) {
    TargetCapture capture;
    WsTestServer server;
    // The answers are used in order: initialize gets the 503, and the later request of the refresh
    // task gets the grant.
    cloud_->script("GET", "/agent/authenticated/web-socket-channels",
                   json::array{json::object{{"status", 503}, {"body", "down"}},
                               json::object{{"status", 200},
                                            {"json",
                                             json::array{grant(server.url("/late"), "program-log-channel-p", "p")}}}});
    // Shared ownership lets the manager and the test hold the same flag.
    auto fresh = std::make_shared<Guarded<bool>>(true);
    auto outcome = run([&]() -> awaitable<std::pair<std::string, bool>> {
        auto m = manager();
        auto result = co_await m.initialize(fresh);
        // The refresh task opens the channel once the grant arrives.
        const bool opened = co_await eventually([&] { return server.accepted() == 1; }, 10s, 2ms);
        co_return std::pair{result ? std::string() : result.error().diagnostic(), opened};
    });
    // initialize reports the failed first request, although the channel is opened later: callers
    // must not take this error to mean that the manager has stopped.
    EXPECT_EQ(outcome.first, R"(NoGrants("No channel grants found."))");
    EXPECT_TRUE(outcome.second);
    EXPECT_TRUE(
        contains(capture.lines(),
                 manager_t + " INFO: New channel with name program-log-channel-p discovered. Adding to managed list."));
}

TEST_F(ChannelManagerTest, SendsRecordsToTheChannelOfTheProgram) {
    TargetCapture capture;
    WsTestServer server;
    grant_channels(json::array{grant(server.url("/a"), "program-log-channel-p1", "p1")});
    auto fresh = std::make_shared<Guarded<bool>>(true);
    std::vector<std::string> records;
    // Every record has a different number in its body, so a lost, repeated or reordered one shows
    // in the comparison below.
    for (int i = 0; i < 250; ++i)
        records.push_back(json::serialize(
            ChannelManager::create_payload("line " + std::to_string(i) + "\n", "2024-05-01T12:00:00Z")));
    struct Outcome {
        std::string batch, other, single, missing;
    };
    auto outcome = run([&]() -> awaitable<Outcome> {
        auto m = manager();
        (void)co_await m.initialize(fresh);
        // Turns a result into text that can leave the coroutine and be compared after the manager
        // is gone.
        auto describe = [](const ChannelResult<>& r) { return r ? std::string("ok") : r.error().diagnostic(); };
        Outcome o;
        // The batch call takes records that are already serialized, while send_program_log takes
        // the message and time and builds the record itself.
        o.batch = describe(co_await m.send_program_batch_logs("p1", records));
        o.other = describe(co_await m.send_program_batch_logs("p2", records));
        o.single = describe(co_await m.send_program_log("p1", "Deployed\n", "2024-05-01T12:00:01Z"));
        o.missing = describe(co_await m.send_program_log("p2", "Deployed", "2024-05-01T12:00:01Z"));
        // A successful send does not prove that the server has read the frame yet, so the manager
        // is kept until 250 batch records and 1 single one have arrived. A timeout is not checked
        // here; the size assertion below reports it.
        co_await eventually([&] { return server.connection(0).texts.size() == 251; }, 10s, 2ms);
        co_return o;
    });
    EXPECT_EQ(outcome.batch, "ok");
    EXPECT_EQ(outcome.other, R"(NoChannelFound("p2"))");
    EXPECT_EQ(outcome.single, "ok");
    EXPECT_EQ(outcome.missing, R"(NoChannelFound("p2"))");
    const auto texts = server.connection(0).texts;
    ASSERT_EQ(texts.size(), 251u);
    // The batch arrives as one text frame per record, unchanged and in order, ahead of the single
    // record sent after it.
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 250), records);
    EXPECT_EQ(inner_of(texts[250]), R"({"body":"Deployed\n","createdAt":1714564801000000000})");
    auto lines = capture.lines();
    // Exactly one such line: the batch for p2 has the same 250 records, so logging it as sent
    // would make the count 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), manager_t + " DEBUG: Sent 250 logs for batching."), 1);
    EXPECT_TRUE(
        contains(lines, manager_t + " DEBUG: sent PROGRAM_LOG: Deployed\n with the timestamp: 2024-05-01T12:00:01Z"));
    // A record that reached no channel does not move the program's position.
    EXPECT_FALSE(fs::exists(dir_ / "positions" / "p2.json"));
}

TEST_F(ChannelManagerTest, FramesFromTheCloudResetPingsAndClearRefreshTailing) {
    TargetCapture capture;
    WsTestServer server;
    grant_channels(json::array{grant(server.url("/a"), "program-log-channel-p1", "p1")});
    {
        // The position is saved before the manager exists, with refresh_tailing set, so that the
        // effect of the text frame can be read from the file.
        velkari::parts::program_logs::LogPositions record;
        record.last_position["p1"] = {"1714564740123456"};
        record.refresh_tailing = true;
        ASSERT_TRUE(record.save("p1", dir_ / "positions"));
    }
    auto fresh = std::make_shared<Guarded<bool>>(true);
    const std::string unsupported =
        manager_t + " DEBUG: Unsupported message type received on channel program-log-channel-p1.";
    auto outcome = run([&]() -> awaitable<std::pair<bool, bool>> {
        auto m = manager();
        (void)co_await m.initialize(fresh);
        // The server can send on connection 0 only after it has accepted it.
        co_await eventually([&] { return server.wait_for_connection(0); }, 10s, 2ms);
        server.send_text(0, "re-position please");
        const bool cleared = co_await eventually(
            [&] {
                // The flag turns false while the timestamp stays as saved. A read that catches the
                // file half written does not match and is simply repeated.
                return position_file("p1") ==
                       R"({"last_position":{"p1":{"timestamp":"1714564740123456"}},"refresh_tailing":false})";
            },
            10s, 2ms);
        server.send_binary(0, "\x01\x02");
        // Waiting for this first line fixes the count at 1 before the burst is sent.
        bool reported = co_await eventually([&] { return contains(capture.lines(), unsupported); }, 10s, 2ms);
        // Frames that arrive together leave one per 5 ms pass, none left waiting for the next ring
        // (the next pong is up to 3 s away).
        for (int i = 0; i < 5; ++i) server.send_binary(0, "\x03");
        auto count = [&] {
            auto lines = capture.lines();
            // Counts over all lines captured so far, so the frame sent before the burst is
            // included.
            return std::count(lines.begin(), lines.end(), unsupported);
        };
        // One earlier line and five from the burst make 6. The wait ends at 6 or more, and the
        // exact comparison after it then catches a surplus. The limit of 2 s is below the 3 s a
        // pong may take, so frames left until a late pong fail the test.
        co_await eventually([&] { return count() >= 6; }, 2s, 2ms);
        EXPECT_EQ(count(), 6);
        reported = reported && count() == 6;
        co_return std::pair{cleared, reported};
    });
    EXPECT_TRUE(outcome.first) << position_file("p1");
    EXPECT_TRUE(outcome.second);
}
