// The link's message procedure (envelope, dispatch, acknowledgement) against a real loopback
// WebSocket server, the link URL, and the program-logs supervisor with real runs.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "parts/api/link_url.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/command_control.hpp"
#include "parts/cc/messages.hpp"
#include "support/async/asio.hpp"
#include "support/codec/base64.hpp"
#include "support/eventually.hpp"
#include "support/log/log.hpp"
#include "support/run_coroutine.hpp"
#include "support/ws_test_server.hpp"

using namespace std::chrono_literals;
using namespace velkari::parts::cc;
using velkari::support::async::awaitable;
using velkari::support::async::Guarded;
using velkari::support::async::sleep_for;
using velkari::testing::WsTestServer;
namespace asio = boost::asio;
namespace vlog = velkari::log;

namespace {

using velkari::testing::eventually;
using velkari::testing::run;

// Starts the supervisor; `stop` ends it (cancelled at its next wait) so that it tears down while
// the runtime still runs. Single-threaded callers only: a cancellation signal is not thread-safe.
struct SupervisorRun {
    // Bound to the supervisor's completion handler through its slot, so this object has to stay in
    // place until `ended` is true. A slot holds one handler, so use one SupervisorRun for one
    // supervisor.
    asio::cancellation_signal signal;
    // Set by the completion handler however the supervisor finishes, by returning or by an
    // exception; the exception itself is dropped, so a test sees only that it is over.
    std::atomic<bool> ended{false};

    // The handler captures `this` and the slot points into `signal`, so the caller must await
    // stop() before the object goes out of scope.
    void start(asio::any_io_executor ex, awaitable<void> supervisor) {
        asio::co_spawn(ex, std::move(supervisor),
                       asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr) { ended = true; }));
    }
    // Emitting only requests cancellation, so the wait on `ended` is what keeps the completion
    // handler from writing into a destroyed object.
    awaitable<void> stop() {
        // Terminal is the type used because a coroutine started by co_spawn reacts, by default, to
        // terminal cancellation alone; a partial or total request would be filtered out.
        signal.emit(asio::cancellation_type::terminal);
        co_await eventually([this] { return ended.load(); });
        co_await sleep_for(10ms);  // the runs it signalled wind down
    }
};

// Records (level, target, message) of every record.
struct Line {
    std::string level, target, message;
    bool operator==(const Line&) const = default;
};
// Lets gtest print the records of a failed comparison as text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.level << " " << l.target << " " << l.message;
}

// Captures log records while it is alive by registering a log observer. The observer holds `this`,
// which stays valid because the mutex member makes the class neither copyable nor movable.
class Records {
public:
    Records() {
        id_ = vlog::add_observer([this](vlog::Level level, std::string_view target, std::string_view message) {
            // Indexed by the numeric value of the level, so the levels have to count up from 0 in
            // this order: a value of 3 yields DEBUG. A new or reordered level needs the same
            // change here.
            static const char* words[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
            std::lock_guard lock(mutex_);
            // The views are copied into strings, since the text behind them need not outlive the
            // callback.
            lines_.push_back({words[int(level)], std::string(target), std::string(message)});
        });
    }
    // Runs before the members are destroyed, so the observer is unregistered while the mutex and
    // the vector still exist.
    ~Records() { vlog::remove_observer(id_); }
    // Returns and empties the log under one lock, so a record arriving at the same time lands
    // either in this result or in the next one, not in both and not in neither.
    std::vector<Line> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // Copies the log and leaves it in place, so that it can be polled again and again while
    // records are still coming in.
    std::vector<Line> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Looks for an exact match of level, target and message. It must not lock the mutex itself:
    // snapshot() does so, and std::mutex cannot be locked twice by one thread.
    bool has(const Line& line) {
        auto all = snapshot();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
    int id_;
};

// The log targets expected in the records. They are compared as whole strings, so moving a log
// call to another target breaks the rows below even if its message stays the same.
const std::string handler_t = "velkari::parts::cc::cc_handler";
const std::string cc_t = "velkari::parts::cc";
const std::string control_t = "velkari::parts::cc::program_control";

std::string b64(std::string_view s) { return velkari::support::codec::base64_encode(s); }
// The id goes in unescaped, so pass only ids without quotes, backslashes or control characters;
// the payload may hold anything, since its base64 form needs no escaping. For example, id "m" with
// payload "{}" gives {"messageId":"m","payload":"e30="}.
std::string envelope(std::string_view id, std::string_view payload) {
    return R"({"messageId":")" + std::string(id) + R"(","payload":")" + b64(payload) + R"("})";
}
// The exact acknowledgement text, with `ack` before `messageId`. Frames are compared as strings
// and not as parsed JSON, so member order and spacing count. The id is not escaped here either.
std::string ack(std::string_view id) { return R"({"ack":true,"messageId":")" + std::string(id) + R"("})"; }

}  // namespace

// Parsing the envelope leaves the payload as base64 text: "e30=" is expected back unchanged, and
// decoding is a separate step.
TEST(MessageEnvelope, DecodesOnlyStrictEnvelopes) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {R"({"messageId":"m1","payload":"e30="})", std::pair{"m1", "e30="}},
        {R"({"payload":"e30=","messageId":"m1"})", std::pair{"m1", "e30="}},
        {" \t\n{\"messageId\":\"m1\",\"payload\":\"\"} \r\n", std::pair{"m1", ""}},
        {R"({"messageId":"m1","payload":"e30=","publishTime":"x","key":{"a":[1,2]},"x":1,"x":2})",
         std::pair{"m1", "e30="}},
        {R"({"messageId":"m\u0031\"","payload":"e30="})", std::pair{"m1\"", "e30="}},
        {R"({"messageId":"m1"})", std::nullopt},
        {R"({"payload":"e30="})", std::nullopt},
        {R"({"messageId":"m1","payload":"e30=","messageId":"m2"})", std::nullopt},
        {R"({"messageId":"m1","payload":"e30=","payload":"e30="})", std::nullopt},
        {R"({"messageId":"m1","payload":"e30=","pay\u006coad":"e30="})", std::nullopt},
        {R"({"messageId":1,"payload":"e30="})", std::nullopt},
        {R"({"messageId":"m1","payload":null})", std::nullopt},
        {R"({"messageId":"m1","payload":["e30="]})", std::nullopt},
        {R"({"messageId":"m1","payload":"e30="} x)", std::nullopt},
        {R"({"messageId":"m1","payload":"e30="}{})", std::nullopt},
        {R"(["m1","e30="])", std::nullopt},
        {R"({"messageId":"m1","payload":"e30=",})", std::nullopt},
        {"", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = MessageEnvelope::from_json(c.text);
        // Has to be an ASSERT: the checks that follow dereference `expected` when `got` has a
        // value, which is valid only if both agree.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->message_id, c.expected->first) << c.text;
            EXPECT_EQ(got->payload, c.expected->second) << c.text;
        }
    }
}

// Canonical means that a byte string has exactly one accepted spelling. In "e31=" the third
// character stands for 53, binary 110101, and its last two bits do not fit into the two decoded
// bytes. They must be zero, as in "e30=", so the text is refused although its length and padding
// are right.
TEST(MessageEnvelope, PayloadMustBeCanonicalBase64OfUtf8) {
    struct Case {
        std::string payload;
        std::string expected;  // the text, or the start of the error
        bool ok;
    };
    // Base64 is checked before UTF-8, and the error prefix tells which step failed. An empty
    // payload passes both steps and yields an empty text, not an error.
    const std::vector<Case> cases = {
        {b64(R"({"type":"x"})"), R"({"type":"x"})", true},
        {b64("h\xc3\xa9llo"), "h\xc3\xa9llo", true},
        {"", "", true},
        {"eyJ0eXBlIjoieHkifQ", "Message envelope base64 decode error: ", false},  // "==" padding missing
        {"e30", "Message envelope base64 decode error: ", false},
        {"e31=", "Message envelope base64 decode error: ", false},                // spare bits set
        {"e30=\n", "Message envelope base64 decode error: ", false},
        {"e3 0=", "Message envelope base64 decode error: ", false},
        {"e-0=", "Message envelope base64 decode error: ", false},                // URL-safe alphabet
        {b64("\xff\xfe"), "Could not convert decoded bytes to utf8: ", false},
        {b64("ok\xed\xa0\x80"), "Could not convert decoded bytes to utf8: ", false},  // a surrogate
    };
    for (const auto& c : cases) {
        auto got = MessageEnvelope::decode_payload(MessageEnvelope{"m", c.payload});
        ASSERT_EQ(got.has_value(), c.ok) << c.payload;
        // On failure only the start of the error is compared, so the decoder's own detail after
        // the prefix may vary. An error shorter than the prefix is returned whole by substr and
        // still fails the comparison.
        if (got) EXPECT_EQ(*got, c.expected);
        else EXPECT_EQ(got.error().substr(0, c.expected.size()), c.expected) << got.error();
    }
}

// Start and stop requests are read by the same rules, so each row is run through both types.
TEST(PayloadRecords, ProgramIdIsARequiredString) {
    struct Case {
        std::string data;
        std::optional<std::string> id;
    };
    // The name is case-sensitive: "programID":5 is ignored as an unknown member, and "ProgramId"
    // alone leaves the id missing. An empty id is accepted, as only the presence and the string
    // type are required. The sequence form must have exactly one element, so both [] and ["p","q"]
    // are refused.
    const std::vector<Case> cases = {
        {R"({"programId":"p1"})", "p1"},
        {R"({"programId":"p1","other":[1],"programID":5})", "p1"},
        {R"({"programId":""})", ""},
        {R"(["p2"])", "p2"},  // a record may also come as the sequence of its members
        {R"({"programId":7})", std::nullopt},
        {R"({"programId":null})", std::nullopt},
        {R"({"ProgramId":"p"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["p","q"])", std::nullopt},
        {R"([1])", std::nullopt},
        {"null", std::nullopt},
        {R"("p1")", std::nullopt},
        {"12", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        // Throws on malformed JSON, so each row has to be valid JSON; what varies is only its
        // shape.
        const auto data = boost::json::parse(c.data);
        auto start = StartProgramMessage::from_data(data);
        auto stop = StopProgramMessage::from_data(data);
        ASSERT_EQ(start.has_value(), c.id.has_value()) << c.data;
        ASSERT_EQ(stop.has_value(), c.id.has_value()) << c.data;
        if (c.id) {
            EXPECT_EQ(start->program_id, *c.id);
            EXPECT_EQ(stop->program_id, *c.id);
        }
    }
}

// The data must come back as written, because parsing and serializing it again would lose details:
// {"a":1,"a":2} would keep a single `a`, and 12.5e3 might be spelled differently.
TEST(PayloadRecords, RawDataTextIsTheLastTopLevelMemberAsWritten) {
    struct Case {
        std::string payload;
        std::optional<std::string> data;
    };
    // The scan has to respect strings and nesting: the "]}\"" inside the array must not end the
    // value early, and a `data` inside `x` or in an array is not a top-level member. Names match
    // after unescaping, whitespace around the value is left out, and with two `data` members the
    // later one wins, here null.
    const std::vector<Case> cases = {
        {R"({"type":"deploy:advise","data":{"a":1,"a":2}})", R"({"a":1,"a":2})"},
        {" {\n \"data\" :\t[1, \"]}\\\"\"] ,\"type\":\"t\"}", R"([1, "]}\""])"},
        {R"({"x":{"data":1},"y":["data"],"data":"v"})", R"("v")"},
        {R"({"d\u0061ta":12.5e3 })", "12.5e3"},
        {R"({"data":{"k":"v"},"data":null})", "null"},
        {R"({"data":true})", "true"},
        {R"({"type":"deploy:advise"})", std::nullopt},
        {R"(["data",{"data":1}])", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Shows first that the payload parses, so raw_member_text is exercised on well-formed JSON
        // only.
        ASSERT_TRUE(parse_payload(c.payload)) << c.payload;
        auto raw = raw_member_text(c.payload, "data");
        // Copies the found text into a string for the comparison. A missing member stays nullopt
        // and so remains distinct from the literal text null.
        EXPECT_EQ(raw ? std::optional<std::string>(*raw) : std::nullopt, c.data) << c.payload;
    }
}

TEST(LinkUrl, JoinsEndpointChannelAndSegmentAndFormEncodesTheQuery) {
    struct Case {
        std::string endpoint, channel, token;
        std::string expected;  // empty: the URL cannot be built
    };
    // The query uses form encoding, not plain percent-encoding: a space becomes "+", a real "+"
    // becomes %2B and "~" becomes %7E, while "*-._" stay as they are. Non-ASCII text is encoded
    // byte by byte, so é gives %C3%A9. When the endpoint already has a "?", the parameters are
    // appended with "&".
    const std::vector<Case> cases = {
        {"wss://mq.example/ws/v2/consumer", "persistent/agent-1", "tok",
         "wss://mq.example/ws/v2/consumer/persistent/agent-1/AbCdEfGhI9"
         "?subscriptionType=Key_Shared&receiverQueueSize=50&token=tok"},
        {"wss://localhost:28443/mq", "tenant/ns", "a b+c/=&~%*-._",
         "wss://localhost:28443/mq/tenant/ns/AbCdEfGhI9"
         "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2Bc%2F%3D%26%7E%25*-._"},
        // The parts are joined as text first: an endpoint's own query swallows the rest.
        {"wss://mq.example/x?tenant=t", "c", "\xc3\xa9",
         "wss://mq.example/x?tenant=t/c/AbCdEfGhI9&subscriptionType=Key_Shared&receiverQueueSize=50&token=%C3%A9"},
        {"wss://mq.example", "has space", "secret", ""},
        {"not a url", "c", "secret", ""},
    };
    for (const auto& c : cases) {
        auto url = velkari::parts::api::link_url(c.endpoint, velkari::parts::api::ApiSocketCreds{c.channel, c.token},
                                                 "AbCdEfGhI9");
        if (c.expected.empty()) {
            ASSERT_FALSE(url.has_value()) << *url;
            // The token of the failing rows is "secret", so this checks that a build error, which
            // may end up in a log, does not carry the token.
            EXPECT_EQ(url.error().find("secret"), std::string::npos);
        } else {
            // The streamed url.error() is evaluated only if the assertion fails, which is exactly
            // when there is an error to read.
            ASSERT_TRUE(url.has_value()) << url.error();
            EXPECT_EQ(*url, c.expected);
        }
    }
}

// Random, yet stable in practice: 500 segments make 5000 draws from 62 characters, so with even
// draws the chance that one given character is missing is (61/62)^5000, about 1 in 10^35. A repeat
// among 500 out of 62^10 segments is similarly remote.
TEST(LinkUrl, SegmentsAreTenLettersOrDigitsAndDifferEachTime) {
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 500; ++i) {
        auto s = velkari::parts::api::random_segment();
        ASSERT_EQ(s.size(), 10u);
        for (char ch : s) {
            // The cast matters because std::isalnum is undefined for negative values, which a
            // plain char can have.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << s;
            used.insert(ch);
        }
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(used.size(), 62u);  // every letter and digit can be drawn
}

// Each row is one frame through the message procedure on a real connection; a marker sent
// afterwards shows exactly what (if anything) was acknowledged before it. The rows stop before
// any handler reaches the container engine or the cloud (the end-to-end tests cover those).
TEST(MessageProcedure, DispatchesAndAcknowledgesPerTheFailureRules) {
    struct Case {
        const char* name;
        std::string frame;
        std::vector<Line> lines;
        std::vector<std::string> sent;  // frames the server receives before the marker
    };
    // Follows the handler's own record in the rows that acknowledge, so the comparison also fixes
    // the order: first the complaint, then the acknowledgement.
    const Line sent_ack{"INFO", handler_t, "Sent ACK for message"};
    const Line unreadable{"INFO", handler_t, "Unable to decode JSON"};
    // The rows pin down which failures are acknowledged. An envelope or payload that cannot be
    // decoded or parsed is not, and neither is a payload without a string `type`, which is dropped
    // without a record. An unknown type is acknowledged, and so are start, stop and deployment
    // requests with unreadable data. An unreadable remove request is logged but not acknowledged.
    const std::vector<Case> cases = {
        {"not JSON", "hello", {unreadable}, {}},
        {"envelope without payload", R"({"messageId":"m"})", {unreadable}, {}},
        {"repeated messageId", R"({"messageId":"a","messageId":"b","payload":"e30="})", {unreadable}, {}},
        {"text after the envelope", envelope("m", R"({"type":"x"})") + "!", {unreadable}, {}},
        {"base64 without padding",
         R"({"messageId":"m","payload":"eyJ0eXBlIjoieHkifQ"})",
         {{"INFO", handler_t, "Error: Message envelope base64 decode error: Invalid input length 18"}},
         {}},
        {"payload not UTF-8",
         R"({"messageId":"m","payload":")" + b64("\xc3") + "\"}",
         {{"INFO", handler_t, "Error: Could not convert decoded bytes to utf8: invalid utf-8 sequence from index 0"}},
         {}},
        {"payload not JSON", envelope("m", "{type"), {{"ERROR", cc_t, "A malformed message arrived."}}, {}},
        {"empty payload object", envelope("m", "{}"), {}, {}},
        {"type not a string", envelope("m", R"({"type":["deploy:advise"]})"), {}, {}},
        {"payload an array", envelope("m", R"([{"type":"request:program-overview"}])"), {}, {}},
        {"unknown type",
         envelope("u1", R"({"type":"request:reboot","data":{}})"),
         {{"ERROR", cc_t, "A message with an unsupported type arrived."}, sent_ack},
         {ack("u1")}},
        {"type differing in case",
         envelope("u2", R"({"type":"Request:Start-Program","data":{"programId":"p"}})"),
         {{"ERROR", cc_t, "A message with an unsupported type arrived."}, sent_ack},
         {ack("u2")}},
        {"start without data",
         envelope("s1", R"({"type":"request:start-program"})"),
         {{"ERROR", control_t, "Got an advisory to start a program but could not deserialize the request."}, sent_ack},
         {ack("s1")}},
        {"start with a string",
         envelope("s2", R"({"type":"request:start-program","data":"p1"})"),
         {{"ERROR", control_t, "Got an advisory to start a program but could not deserialize the request."}, sent_ack},
         {ack("s2")}},
        {"stop with a number id",
         envelope("t1", R"({"type":"request:stop-program","data":{"programId":7}})"),
         {{"ERROR", control_t, "Got an advisory to stop a program but could not deserialize the request."}, sent_ack},
         {ack("t1")}},
        {"remove unreadable",
         envelope("r2", R"({"type":"request:remove-program","data":true})"),
         {{"ERROR", control_t, "Got an advisory to remove a docker program but could not deserialize the request."}},
         {}},
        {"deployment unreadable",
         envelope("d1", R"({"type":"deploy:advise","data":null})"),
         {{"ERROR", cc_t, "Got an advisory to start deployment but could not deserialize the request."}, sent_ack},
         {ack("d1")}},
        {"extra envelope members, escaped id",
         R"({"publishTime":"2024","messageId":"q\"u\\o\u00e9","payload":")" + b64(R"({"type":"request:none"})") +
             R"(","properties":{}})",
         {{"ERROR", cc_t, "A message with an unsupported type arrived."}, sent_ack},
         {R"({"ack":true,"messageId":"q\"u\\o)"
          "\xc3\xa9"
          R"("})"}},
    };

    WsTestServer server;
    Records records;
    auto manager = std::make_shared<Guarded<velkari::channel_manager::ChannelManager>>();
    // Part of the context handed to the procedure; the mode is null in this test, so rows added
    // here must not take a path that reads the mode.
    auto fresh = std::make_shared<Guarded<bool>>(true);
    // Built outside the co_await expressions: g++ 12 destroys a temporary there twice.
    const Context context{nullptr, fresh, manager, {}};
    // The coroutine collects its observations and the checks come afterwards, because gtest's
    // ASSERT macros use a plain `return`, which a coroutine does not allow.
    auto results = run([&]() -> awaitable<std::vector<std::pair<std::vector<Line>, std::vector<std::string>>>> {
        std::vector<std::pair<std::vector<Line>, std::vector<std::string>>> out;
        auto c = co_await velkari::support::ws::connect(server.url("/"));
        // An empty result makes the size check after the run fail, instead of letting the loop
        // index past the end.
        if (!c) co_return out;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Throws away records left from connecting or from the previous row's marker, so that
            // `lines` holds this row's records alone.
            records.take();
            // Counts what the server already has, earlier markers included, so that the slice
            // below starts at this row's first frame.
            const auto before = server.connection(0).texts.size();
            // Awaited to its end before the marker goes out. Both travel over one connection,
            // which keeps their order, so an acknowledgement must show up ahead of the marker.
            co_await pre_prepare_message_proc(cases[i].frame, **c, context);
            auto lines = records.take();
            // The row number makes each marker unique; with a fixed text, the marker of the
            // previous row would end the wait at once.
            const std::string marker = "marker-" + std::to_string(i);
            co_await (*c)->send_text(marker);
            // The server receives on its own schedule, so its list is polled. Once the marker is
            // last, whatever was sent before it has arrived too, and even "nothing was sent" is
            // certain without a fixed delay.
            co_await eventually([&] {
                auto t = server.connection(0).texts;
                return !t.empty() && t.back() == marker;
            });
            auto texts = server.connection(0).texts;
            // Cuts out the frames between the old end and the marker. With `before` = 1 and the
            // texts marker-0, ack, marker-1, the range runs from index 1 up to but not including
            // index 2 and holds just the ack.
            out.emplace_back(std::move(lines), std::vector<std::string>(texts.begin() + before, texts.end() - 1));
        }
        co_return out;
    });
    // Must stop the test on a mismatch, since the loop indexes `results` by case number.
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i].first, cases[i].lines) << cases[i].name;
        EXPECT_EQ(results[i].second, cases[i].sent) << cases[i].name;
    }
}

TEST(MessageProcedure, AcknowledgementThatCannotBeSentIsLogged) {
    WsTestServer server;
    Records records;
    auto manager = std::make_shared<Guarded<velkari::channel_manager::ChannelManager>>();
    auto fresh = std::make_shared<Guarded<bool>>(true);
    // Built outside the co_await expressions: g++ 12 destroys a temporary there twice.
    const Context context{nullptr, fresh, manager, {}};
    auto lines = run([&]() -> awaitable<std::vector<Line>> {
        auto c = co_await velkari::support::ws::connect(server.url("/"));
        // An empty list differs from the two expected records, so a failed connection fails the
        // test.
        if (!c) co_return std::vector<Line>{};
        server.send_close(0);
        // Reads until the client side has seen the end of the connection or a read yields no
        // frame. Without this the acknowledgement could go out before the close is noticed, and
        // the send would not fail.
        for (;;) {
            auto f = co_await (*c)->next_frame(5s);
            if (!f || f->kind == velkari::support::ws::Frame::Kind::ended) break;
        }
        // Drops whatever the closing itself logged, so that only records of the message procedure
        // are compared.
        records.take();
        co_await pre_prepare_message_proc(envelope("x", R"({"type":"request:unknown"})"), **c, context);
        co_return records.take();
    });
    // The failed send ends in an error record, without a "Sent ACK" line and without an exception
    // leaving the procedure.
    EXPECT_EQ(lines, (std::vector<Line>{{"ERROR", cc_t, "A message with an unsupported type arrived."},
                                        {"ERROR", handler_t, "Failed to send ACK: connection closed"}}));
}

using Shutdown = velkari::support::async::WatchReceiver<bool>;

// A run that counts its starts and ends, and like a real run ends when its signal turns true.
using RunEnd = std::expected<void, std::string>;

// The counters are passed as pointers and must outlive the run, while the receiver is taken by
// value so that the coroutine frame owns it across suspensions.
awaitable<RunEnd> counted_run(std::atomic<int>* started, std::atomic<int>* ended, Shutdown shutdown) {
    ++*started;
    for (;;) {
        const bool changed = co_await shutdown.changed();
        // A change that leaves the value false does not end the run; a false result from changed()
        // does, so the loop cannot spin on it.
        if (!changed || shutdown.borrow()) break;
    }
    // Reached only by leaving the loop, so a run cut short by an exception inside changed() would
    // count as started but not as ended.
    ++*ended;
    co_return RunEnd{};
}

// Selects how odd_run finishes. The first two wait for a signal; the last returns without looking
// at the signal.
enum class RunEnding { fails, throws, by_itself };

// A run that fails (with an error value or an exception) once signalled, or that ends at once by itself.
awaitable<RunEnd> odd_run(std::atomic<int>* started, RunEnding ending, Shutdown shutdown) {
    ++*started;
    // Returns before touching the receiver, so the supervisor is left holding a finished run that
    // needs no signal.
    if (ending == RunEnding::by_itself) co_return RunEnd{};
    co_await shutdown.changed();
    // Carries the same text as the error value below, so that both ways of failing can be held
    // against one expected record.
    if (ending == RunEnding::throws) throw std::runtime_error("run broke");
    co_return std::unexpected("run broke");
}

// The supervisor: it replaces the run on a cleared flag, stops it on going
// autonomous, and reports how each run ended.
TEST(ProgramLogsSupervisor, RestartsStopsAndReportsRuns) {
    // The records awaited here are at DEBUG, so the level is lowered for this test and put back to
    // info at its end.
    vlog::init(vlog::Level::debug);
    Records records;
    const Line refresh_signal{"DEBUG", handler_t,
                              "Sent shutdown signal to program logs task to refresh the logs for any deployment, "
                              "stopping or starting of programs"};
    const Line refresh_stopped{"DEBUG", handler_t, "Program logs task stopped gracefully and will be restarted."};
    const Line autonomous_signal{"DEBUG", handler_t, "Sent shutdown signal to program logs task."};
    const Line autonomous_stopped{"DEBUG", handler_t, "Program logs task stopped gracefully."};

    auto mode = std::make_shared<Guarded<ConnectionMode>>(ConnectionMode::Autonomous);
    // Starts cleared, which asks for a new run, while the autonomous mode forbids one; the first
    // check shows that the mode wins.
    auto fresh = std::make_shared<Guarded<bool>>(false);
    auto manager = std::make_shared<Guarded<velkari::channel_manager::ChannelManager>>();
    // Built outside the co_await expressions: g++ 12 destroys a temporary there twice.
    const Context context{mode, fresh, manager, {}};
    std::atomic<int> started{0}, ended{0};
    // Captures the counters by reference; they are declared outside the coroutine, so they outlast
    // the supervisor and its runs.
    ProgramLogsRun counted = [&](Context, Shutdown shutdown) {
        return counted_run(&started, &ended, std::move(shutdown));
    };

    auto failures = run(
        [&]() -> awaitable<std::vector<std::string>> {
            // Steps are noted by name instead of asserted, so a failed step does not skip
            // supervisor.stop() and the final comparison prints all the steps that failed.
            std::vector<std::string> failed;
            auto check = [&](bool ok, const char* what) {
                if (!ok) failed.push_back(what);
            };
            SupervisorRun supervisor;
            // The supervisor shares this coroutine's executor, so it makes progress whenever the
            // test suspends in a sleep or a poll.
            supervisor.start(co_await asio::this_coro::executor, supervise_program_logs(context, counted));
        // Autonomous at first: nothing starts, the cleared flag stays cleared.
            co_await sleep_for(50ms);
            // That nothing happens cannot be polled for, so a fixed wait comes before this read.
            const bool v1 = co_await fresh->get();
            check(started == 0 && !(v1), "no run while autonomous");

            co_await mode->set(ConnectionMode::Online);
            const bool v2 = co_await eventually([&] { return started == 1; });
            check(v2, "first run");
            // Read without polling, so the supervisor must have set the flag by the time the test
            // notices the first run.
            const bool v3 = co_await fresh->get();
            check(v3, "flag set on start");
            // No run was in place to be replaced, so no shutdown signal may have been logged.
            check(!records.has(refresh_signal), "a fresh start stops nothing");

            co_await fresh->set(false);
            // Waits for both counts, since a replacement means that the old run has ended and a
            // second one has begun.
            const bool v4 = co_await eventually([&] { return started == 2 && ended == 1; });
            check(v4, "restart on a cleared flag");
            check(records.has(refresh_signal) && records.has(refresh_stopped), "refresh lines");
            const bool v5 = co_await fresh->get();
            check(v5, "flag set again");

            co_await mode->set(ConnectionMode::Autonomous);
            // Polls for the last record of the stop sequence; the signal record and the end of the
            // run come before it and can then be checked at once.
            const bool v6 = co_await eventually([&] { return records.has(autonomous_stopped); });
            check(v6, "stop on going autonomous");
            check(records.has(autonomous_signal) && ended == 2, "autonomous lines");

            co_await fresh->set(false);
            co_await sleep_for(50ms);
            const bool v7 = co_await fresh->get();
            // The request made while autonomous is neither served nor forgotten: the count stays
            // at 2 and the flag stays false until the mode changes.
            check(started == 2 && !(v7), "cleared flag waits for online");

            co_await mode->set(ConnectionMode::Online);
            const bool v8 = co_await eventually([&] { return started == 3; });
            check(v8, "restart on going online");
            const bool v9 = co_await fresh->get();
            check(v9, "flag set after going online");
            // Has to come before the coroutine returns, because the supervisor's completion
            // handler points into an object in this frame.
            co_await supervisor.stop();
            co_return failed;
        },
        1);
    EXPECT_EQ(failures, std::vector<std::string>{});
    auto lines = records.snapshot();
    // Exactly one of each: three starts, but one refresh and one stop for autonomy. Cancelling the
    // supervisor while the third run is active must not add a further record of either kind.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refresh_stopped), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), autonomous_stopped), 1);
    vlog::init(vlog::Level::info);
}

TEST(ProgramLogsSupervisor, RunsThatFailOrEndByThemselves) {
    vlog::init(vlog::Level::debug);
    struct Case {
        const char* name;
        RunEnding ending;
        std::vector<Line> expected;
    };
    // Shared by the failing and the throwing run: an exception from a run must be reported just
    // like an error value and must not take the supervisor down.
    const std::vector<Line> failed = {
        {"DEBUG", handler_t,
         "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
         "programs"},
        {"ERROR", handler_t, "Program logs task failed to finish gracefully: run broke"}};
    const std::vector<Case> cases = {
        {"failing run", RunEnding::fails, failed},
        {"run that throws", RunEnding::throws, failed},
        // Nobody is left to signal; the ended run stayed in the slot until now and is not restarted before.
        {"run that ended by itself",
         RunEnding::by_itself,
         {{"DEBUG", handler_t, "Program logs task stopped gracefully and will be restarted."}}},
    };
    for (const auto& tc : cases) {
        // Created anew for each row, so records of one case cannot leak into the next.
        Records records;
        auto mode = std::make_shared<Guarded<ConnectionMode>>(ConnectionMode::Online);
        // The flag starts set, yet a first run is expected: being online with no run in place is
        // enough to start one, and the flag matters for replacing it.
        auto fresh = std::make_shared<Guarded<bool>>(true);
        auto manager = std::make_shared<Guarded<velkari::channel_manager::ChannelManager>>();
        // Built outside the co_await expressions: g++ 12 destroys a temporary there twice.
        const Context context{mode, fresh, manager, {}};
        std::atomic<int> started{0};
        ProgramLogsRun runs = [&](Context, Shutdown shutdown) {
            return odd_run(&started, tc.ending, std::move(shutdown));
        };
        auto result = run(
            [&]() -> awaitable<std::pair<int, int>> {
                SupervisorRun supervisor;
                supervisor.start(co_await asio::this_coro::executor, supervise_program_logs(context, runs));
                co_await eventually([&] { return started == 1; });
                co_await sleep_for(50ms);
                // Taken after a pause in which a run that ended by itself could have been
                // restarted; a value above 1 would show that it was.
                const int before = started;
                // Makes the supervisor deal with the old run, which is when its ending gets
                // reported, and start the next one.
                co_await fresh->set(false);
                // The outcome of the wait is not checked here; if the second run does not come,
                // the returned pair shows it.
                co_await eventually([&] { return started == 2; });
                co_await supervisor.stop();
                co_return std::pair{before, started.load()};
            },
            1);
        // One run before the flag was cleared and two after it, so a failed or finished run is
        // replaced once and does not block its successor.
        EXPECT_EQ(result, (std::pair{1, 2})) << tc.name;
        // The whole list is compared after the supervisor has stopped, so stopping it with the
        // second run in place must add no record.
        EXPECT_EQ(records.take(), tc.expected) << tc.name;
    }
    vlog::init(vlog::Level::info);
}
