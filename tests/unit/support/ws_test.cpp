// The WebSocket client against a real loopback server (plain and TLS with the test CA).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <thread>

#include "support/async/asio.hpp"
#include "support/eventually.hpp"
#include "support/run_coroutine.hpp"
#include "support/tcp_counters.hpp"
#include "support/ws/client.hpp"
#include "support/ws_test_server.hpp"

using namespace std::chrono_literals;
using velkari::support::async::awaitable;
using velkari::support::ws::Connection;
using velkari::support::ws::Frame;
using velkari::support::ws::Options;
using velkari::testing::WsTestServer;
namespace asio = boost::asio;
namespace ws = velkari::support::ws;

namespace {

using velkari::testing::eventually;
using velkari::testing::run;

// Text i carries i * 37 dots, from none up to 222 for i = 6, so messages that were merged, cut or
// swapped differ in length as well as in wording.
std::string fmt_text(int batch, int i) {
    return "batch " + std::to_string(batch) + " record " + std::to_string(i) + std::string(std::size_t(i) * 37, '.');
}

// Collects events until `count` have come or the stream ended (bounded only against a hung test).
awaitable<std::vector<Frame>> collect(Connection& c, std::size_t count) {
    std::vector<Frame> frames;
    // 2000 empty waits of 10 ms make about 20 seconds. After that the list comes back shorter than
    // count, so callers check its size before they index it.
    for (int tries = 0; frames.size() < count && tries < 2000; ++tries) {
        auto f = co_await c.next_frame(10ms);
        // An empty result means only that this wait ran out; the end of the stream arrives as a
        // frame of its own.
        if (!f) continue;
        frames.push_back(std::move(*f));
        // The end is kept as the last element, and waiting on would bring nothing more.
        if (frames.back().kind == Frame::Kind::ended) break;
    }
    co_return frames;
}

// Returns the names in the order sent, duplicates included, so a comparison also catches an extra
// or moved header. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the first line break is at 14, "Host"
// is taken from 16, and the next round finds a line break right at its start, 25, and stops.
std::vector<std::string> header_names(const std::string& head) {
    std::vector<std::string> names;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        // An empty line ends the head. The npos test covers a head that was cut short.
        if (end == std::string::npos || end == start) break;
        names.push_back(head.substr(start, head.find(':', start) - start));
        at = end;
    }
    return names;
}

}  // namespace

TEST(WsClient, OpeningRequestHasOnlyTheStandardHeaders) {
    for (auto tls : {WsTestServer::Tls::none, WsTestServer::Tls::localhost}) {
        WsTestServer server(tls);
        // The "+" and "%2F" are there to show that the query is sent exactly as given, neither
        // decoded nor encoded again.
        const std::string url = server.url("/mq/persistent/agent-1/Ab3?subscriptionType=Key_Shared&token=a+b%2F");
        auto opened = run([&]() -> awaitable<bool> {
            auto c = co_await ws::connect(url);
            EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
            co_return c.has_value();
        });
        ASSERT_TRUE(opened);
        // An ASSERT, because the checks below read connection 0.
        ASSERT_TRUE(server.wait_for_connection(0));
        const auto head = server.connection(0).request;
        EXPECT_EQ(head.substr(0, head.find("\r\n")),
                  "GET /mq/persistent/agent-1/Ab3?subscriptionType=Key_Shared&token=a+b%2F HTTP/1.1");
        // The list is complete: a User-Agent, an Origin or an offered extension would make it
        // fail.
        EXPECT_EQ(header_names(head), (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                                "Sec-WebSocket-Version"}));
        // The TLS server is addressed by name, which its certificate is checked against, and the
        // plain one by address. Host must repeat whichever was used, with the port.
        const std::string host =
            (tls == WsTestServer::Tls::none ? "127.0.0.1:" : "localhost:") + std::to_string(server.port());
        EXPECT_NE(head.find("\r\nHost: " + host + "\r\n"), std::string::npos) << head;
    }
}

// A connection's bytes on the wire count to its purpose while it is open, and stop with it.
TEST(WsClient, CountsTheConnectionsWireBytesToItsPurpose) {
    namespace net = velkari::support::net;
    if (!velkari::testing::tcp_counters_available()) GTEST_SKIP() << "no TCP byte counters on this system";
    WsTestServer server(WsTestServer::Tls::localhost);
    // The totals cover the whole process and are kept per purpose, so the test works with
    // differences from a starting value instead of absolute numbers.
    auto link_bytes = [] { return net::totals()[std::size_t(net::Purpose::link)]; };
    const net::Bytes before = link_bytes();
    net::Bytes open, dropped;
    run([&]() -> awaitable<void> {
        ws::Options options;
        options.purpose = net::Purpose::link;
        auto c = co_await ws::connect(server.url("/"), std::move(options));
        EXPECT_TRUE(c);
        if (!c) co_return;
        server.send_text(0, std::string(40'000, 'a'));
        auto got = co_await collect(**c, 1);
        EXPECT_EQ(got.size(), 1u);
        std::string text(30'000, 'b');
        const auto sent = co_await (*c)->send_text(std::move(text));
        EXPECT_TRUE(sent.has_value());
        // The counters are read only after the server has the whole text, since until then part of
        // it may not have left yet.
        co_await eventually([&] { return server.connection(0).texts.size() == 1; });
        open = net::since(before, link_bytes());
        // This resets the pointer that c holds, which drops the connection; c itself still counts
        // as a successful result.
        c->reset();
        // Gives the teardown time to finish so that its last bytes are in the second reading.
        co_await velkari::support::async::sleep_for(50ms);
        dropped = net::since(before, link_bytes());
    });
    EXPECT_GE(open.received, 40'000u);
    // The margin leaves room for the handshake, the certificates and the framing, 8,000 bytes here
    // and 6,000 for sending, but counting the payload twice would give at least 80,000 and fail.
    EXPECT_LT(open.received, 48'000u);
    EXPECT_GE(open.sent, 30'000u);
    EXPECT_LT(open.sent, 36'000u);
    EXPECT_LT(dropped.received - open.received, 200u) << "nothing but the end of the stream after the drop";
    // Read once more after run() has returned: a connection that is gone must neither add to the
    // total nor be taken out of it.
    const net::Bytes later = net::since(before, link_bytes());
    EXPECT_EQ(later.received, dropped.received);
    EXPECT_EQ(later.sent, dropped.sent);
}

// Three data frames of both kinds are read before the ping goes out, so the pong has to be the
// fourth event. The zero byte in the binary frame checks that lengths are respected.
TEST(WsClient, DeliversFramesAndPongsInOrderAndSendsText) {
    WsTestServer server(WsTestServer::Tls::localhost);
    auto frames = run([&]() -> awaitable<std::vector<Frame>> {
        auto c = co_await ws::connect(server.url("/"));
        if (!c) co_return std::vector<Frame>{};
        // connect() returning says nothing about the server's own records, so the test waits for
        // the request and the accept to appear before it sends through connection 0.
        co_await eventually([&] { return server.connection(0).request.size() > 0 && server.accepted() > 0; });
        server.send_text(0, "one");
        server.send_binary(0, std::string("\x00\x01\xff", 3));
        server.send_text(0, "two");
        auto got = co_await collect(**c, 3);
        const auto pinged = co_await (*c)->send_ping();
        EXPECT_TRUE(pinged.has_value());
        auto more = co_await collect(**c, 1);
        for (auto& f : more) got.push_back(std::move(f));
        const auto sent = co_await (*c)->send_text("hello");
        EXPECT_TRUE(sent.has_value());
        co_await eventually([&] { return server.connection(0).texts.size() == 1; });
        co_return got;
    });
    // Stops here when a frame is missing, before the indexes below are used. An opening that
    // failed also ends here, with an empty list.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, Frame::Kind::text);
    EXPECT_EQ(frames[0].data, "one");
    EXPECT_EQ(frames[1].kind, Frame::Kind::binary);
    EXPECT_EQ(frames[1].data, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(frames[2].data, "two");
    EXPECT_EQ(frames[3].kind, Frame::Kind::pong);
    EXPECT_EQ(server.connection(0).texts, std::vector<std::string>{"hello"});
    EXPECT_EQ(server.connection(0).pings, 1);
}

// A batch leaves as consecutive whole messages, in order, even when the reader answers the
// server's pings in the middle of it (the answers share the batch's write) and a message is
// larger than one frame buffer.
TEST(WsClient, BatchesArriveWholeAndInOrderBesidePings) {
    for (auto tls : {WsTestServer::Tls::none, WsTestServer::Tls::localhost}) {
        WsTestServer server(tls);
        std::vector<std::string> expected;
        constexpr int pings = 50;
        auto outcome = run([&]() -> awaitable<std::pair<bool, bool>> {
            auto c = co_await ws::connect(server.url("/"));
            if (!c) co_return std::pair{false, false};
            co_await eventually([&] { return server.connection(0).request.size() > 0 && server.accepted() > 0; });
            bool all_sent = true;
            for (int batch = 0; batch < pings; ++batch) {
                // The ping goes out just before the batch, so that the answer can fall between the
                // batch's messages.
                server.send_ping(0);
                std::vector<std::string> texts;
                // Batches grow from 1 to 7 texts and start over: batch 6 has 7, batch 7 has 1.
                // Over 50 batches that makes 197 texts, and the large one below brings expected to
                // 198.
                for (int i = 0; i < 1 + batch % 7; ++i) texts.push_back(fmt_text(batch, i));
                // 71,680 bytes, the message that does not fit one frame buffer.
                if (batch == 3) texts.push_back(std::string(70 * 1024, 'L'));
                // Copied before the send, which takes the strings away.
                expected.insert(expected.end(), texts.begin(), texts.end());
                // The send stands left of && so that it still runs after an earlier failure; the
                // other way round, later batches would be skipped while expected kept growing.
                all_sent = (co_await (*c)->send_texts(std::move(texts))).has_value() && all_sent;
            }
            // An empty batch has to succeed and send nothing: the server's texts are compared with
            // expected, which has no entry for it.
            std::vector<std::string> none;
            const bool empty_sent = (co_await (*c)->send_texts(std::move(none))).has_value();
            co_await eventually([&] { return server.connection(0).texts.size() == expected.size(); });
            // Pongs are waited for separately, because the last text may arrive before the last
            // answer.
            co_await eventually([&] { return server.connection(0).pongs == pings; });
            co_return std::pair{all_sent, empty_sent};
        });
        EXPECT_TRUE(outcome.first);
        EXPECT_TRUE(outcome.second);
        const auto got = server.connection(0);
        EXPECT_EQ(got.texts, expected);
        EXPECT_EQ(got.pongs, pings);
    }
}

// The coroutine never asks for a frame, so the answers have to come from the connection's own
// reading in the background.
TEST(WsClient, AnswersServerPingsWhileNobodyReads) {
    WsTestServer server;
    bool answered = run([&]() -> awaitable<bool> {
        auto c = co_await ws::connect(server.url("/"));
        if (!c) co_return false;
        co_await eventually([&] { return server.connection(0).request.size() > 0 && server.accepted() > 0; });
        server.send_ping(0);
        server.send_ping(0);
        co_return co_await eventually([&] { return server.connection(0).pongs == 2; });
    });
    EXPECT_TRUE(answered);
}

// A pong that arrives while the queue is full (and the caller is not reading) is kept, after
// the frames that came before it.
TEST(WsClient, PongArrivingWhileTheQueueIsFullIsKept) {
    WsTestServer server;
    auto frames = run([&]() -> awaitable<std::vector<Frame>> {
        Options options;
        // With room for one frame, the single text below fills the queue.
        options.queue_frames = 1;
        auto c = co_await ws::connect(server.url("/"), options);
        if (!c) co_return std::vector<Frame>{};
        server.send_text(0, "queued");
        // Let the reader queue the text and start its next read before the pong comes.
        co_await velkari::support::async::sleep_for(100ms);
        const auto pinged = co_await (*c)->send_ping();
        EXPECT_TRUE(pinged.has_value());
        // Once the server has counted the ping, the pause after it gives the pong time to arrive
        // while the queue is still full. Reading any earlier would make room and miss the case.
        co_await eventually([&] { return server.connection(0).pings == 1; });
        co_await velkari::support::async::sleep_for(100ms);
        // Both events are collected only now, so the order checked below is the order in which
        // they were held.
        co_return co_await collect(**c, 2);
    });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, "queued");
    EXPECT_EQ(frames[1].kind, Frame::Kind::pong);
}

// A timed receive that loses the race to its timer must leave the frame queued: thousands
// of very short waits against a fast sender, with a small queue that keeps the reader waiting.
TEST(WsClient, ShortWaitsNeverLoseOrReorderFrames) {
    WsTestServer server;
    constexpr int total = 3000;
    auto texts = run([&]() -> awaitable<std::vector<std::string>> {
        Options options;
        // Far fewer than the 3000 messages, so the reader is held up again and again and each
        // receive makes room for it.
        options.queue_frames = 2;
        auto c = co_await ws::connect(server.url("/"), options);
        std::vector<std::string> got;
        if (!c) co_return got;
        co_await eventually([&] { return server.connection(0).request.size() > 0 && server.accepted() > 0; });
        // The texts are their own sequence numbers, which makes a lost or swapped frame visible by
        // value.
        for (int i = 0; i < total; ++i) server.send_text(0, std::to_string(i));
        // The limit on tries keeps a lost frame from hanging the test: the loop then ends short
        // and the size check below reports it.
        for (int tries = 0; got.size() < total && tries < 200000; ++tries) {
            // Each third wait is zero, which can run out at once, and the others last 1 ms, so
            // frames meet the timer both before and during a wait.
            auto f = co_await (*c)->next_frame(tries % 3 == 0 ? 0ms : 1ms);
            if (f && f->kind == Frame::Kind::text) got.push_back(f->data);
        }
        co_return got;
    });
    // The size comes first, both to keep the indexes valid and to tell a lost frame from a
    // reordered one.
    ASSERT_EQ(texts.size(), std::size_t(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(texts[i], std::to_string(i));
}

// Each case fails at a different point of the opening or for a different reason, and its expected
// prefix names the stage. The query carries a token that must not turn up in any of the messages.
TEST(WsClient, FailedOpeningsAreReportedWithoutTheQuery) {
    unsigned short closed_port;
    {
        asio::io_context io;
        // Port 0 asks the system for a free port. The acceptor closes at the end of the block, so
        // the number is known and nobody listens on it.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    struct Case {
        const char* name;
        WsTestServer::Tls tls;
        // The same stall gives two outcomes: with TLS the client is stuck in the TLS handshake,
        // without it in the WebSocket handshake.
        WsTestServer::Behaviour behaviour;
        std::string url;  // when set, used instead of the server's
        std::string expected;  // start of the error text
    };
    const std::string query = "/q?token=secret-token";
    const std::vector<Case> cases = {
        {"nothing listening", WsTestServer::Tls::none, WsTestServer::Behaviour::normal,
         "ws://127.0.0.1:" + std::to_string(closed_port) + query, "connect: "},
        {"unknown host", WsTestServer::Tls::none, WsTestServer::Behaviour::normal, "ws://no-such-host.invalid" + query,
         "resolve no-such-host.invalid: "},
        {"not a URL", WsTestServer::Tls::none, WsTestServer::Behaviour::normal, "ws://a b/?token=secret-token",
         "invalid URL"},
        {"other scheme", WsTestServer::Tls::none, WsTestServer::Behaviour::normal,
         "https://localhost/?token=secret-token", "unsupported URL scheme"},
        {"certificate for another name", WsTestServer::Tls::other_name, WsTestServer::Behaviour::normal, "",
         "TLS handshake: "},
        {"certificate from an unknown CA", WsTestServer::Tls::untrusted, WsTestServer::Behaviour::normal, "",
         "TLS handshake: "},
        {"TLS server that never answers", WsTestServer::Tls::localhost, WsTestServer::Behaviour::stall, "",
         "TLS handshake: timed out"},
        {"server that never answers", WsTestServer::Tls::none, WsTestServer::Behaviour::stall, "",
         "WebSocket handshake: timed out"},
        {"upgrade refused", WsTestServer::Tls::none, WsTestServer::Behaviour::decline, "",
         "WebSocket handshake: HTTP error: 403 Forbidden"},
    };
    for (const auto& tc : cases) {
        // A server is started for each case, also where the case brings its own URL and does not
        // contact it.
        WsTestServer server(tc.tls, tc.behaviour);
        const std::string url = tc.url.empty() ? server.url(query) : tc.url;
        auto failure = run([&]() -> awaitable<ws::ConnectError> {
            Options options;
            // Short only where the time-out is the point, so a loaded machine does not change the outcome.
            if (tc.behaviour == WsTestServer::Behaviour::stall) options.handshake_timeout = 500ms;
            auto c = co_await ws::connect(url, options);
            // An opening that succeeds by mistake becomes the text "connected". It matches no
            // expected prefix, not even "connect: ", where the eighth character differs.
            co_return c ? ws::ConnectError{"connected"} : c.error();
        });
        const std::string& error = failure.message;
        // substr accepts an error shorter than the prefix, so a short or empty text fails the
        // comparison instead of throwing.
        EXPECT_EQ(error.substr(0, tc.expected.size()), tc.expected) << tc.name << ": " << error;
        EXPECT_EQ(error.find("secret-token"), std::string::npos) << tc.name;
        // The server's answer to a declined upgrade comes as a number too; no other failure has one.
        EXPECT_EQ(failure.http_status, tc.behaviour == WsTestServer::Behaviour::decline ? 403u : 0u) << tc.name;
    }
}

// Whatever ends the stream, the caller must see the frame that came before, then one end, then
// nothing, and both ways of sending tried here must fail afterwards.
TEST(WsClient, EndOfStreamIsReportedOnceAndLaterSendsFail) {
    struct Case {
        const char* name;
        // Ends the stream from the server's side, right after the text "before" was sent.
        std::function<void(WsTestServer&)> end;
        std::string reason;  // empty: any
    };
    const std::vector<Case> cases = {
        {"close frame", [](WsTestServer& s) { s.send_close(0); }, "closed by the peer"},
        {"abrupt close", [](WsTestServer& s) { s.abort(0); }, ""},
        {"message over the limit", [](WsTestServer& s) { s.send_binary(0, std::string(64 * 1024, 'x')); }, ""},
        {"text message over the limit", [](WsTestServer& s) { s.send_text(0, std::string(64 * 1024, 'x')); }, ""},
    };
    for (const auto& tc : cases) {
        WsTestServer server(WsTestServer::Tls::localhost);
        auto outcome = run([&]() -> awaitable<std::pair<std::vector<Frame>, bool>> {
            Options options;
            // The oversized messages are 64 KiB, four times this limit, while "before" stays well
            // under it.
            options.max_message_size = 16 * 1024;
            auto c = co_await ws::connect(server.url("/"), options);
            if (!c) co_return std::pair<std::vector<Frame>, bool>{};
            co_await eventually([&] { return server.connection(0).request.size() > 0 && server.accepted() > 0; });
            server.send_text(0, "before");
            tc.end(server);
            // Asks for one frame more than expected, so that an extra one ahead of the end would
            // be noticed; collect() stops at the end by itself.
            auto frames = co_await collect(**c, 3);
            // Nothing follows the end.
            auto after = co_await (*c)->next_frame(50ms);
            if (after) frames.push_back(std::move(*after));
            // Both results are gathered into one flag, which the checks below unpack under the
            // name ping_failed although it covers the batch too.
            const bool ping_failed = !(co_await (*c)->send_ping()).has_value();
            std::vector<std::string> batch{"a", "b"};
            const bool batch_failed = !(co_await (*c)->send_texts(std::move(batch))).has_value();
            co_return std::pair{std::move(frames), ping_failed && batch_failed};
        });
        const auto& [frames, ping_failed] = outcome;
        ASSERT_EQ(frames.size(), 2u) << tc.name;
        EXPECT_EQ(frames[0].data, "before") << tc.name;
        EXPECT_EQ(frames[1].kind, Frame::Kind::ended) << tc.name;
        // Only the close frame has a fixed reason; the other endings may word theirs freely.
        if (!tc.reason.empty()) {
            EXPECT_EQ(frames[1].data, tc.reason) << tc.name;
        }
        EXPECT_TRUE(ping_failed) << tc.name;
    }
}

// Leaving the coroutine destroys the connection, and the server has to notice the end of the
// stream without having been sent a close frame.
TEST(WsClient, DroppingTheConnectionClosesWithoutACloseHandshake) {
    for (auto tls : {WsTestServer::Tls::none, WsTestServer::Tls::localhost}) {
        WsTestServer server(tls);
        run([&]() -> awaitable<bool> {
            auto c = co_await ws::connect(server.url("/"));
            co_await eventually([&] { return server.connection(0).request.size() > 0 && server.accepted() > 0; });
            co_return c.has_value();  // the connection is dropped here
        });
        // The server learns of the drop some time after run() has returned, so this waits for it
        // before reading how the connection ended.
        ASSERT_TRUE(server.wait_until([&] { return server.connection(0).ended; }));
        EXPECT_NE(server.connection(0).end, "close frame");
    }
}

// However a connection ends, once the caller has dropped it nothing of it stays behind: not the
// reader, not a pong waiting for room in a full queue, not a queued end of stream.
TEST(WsClient, DroppedConnectionsLeaveNothingBehind) {
    // The states a connection can be in when it is dropped. Some build on others: the waiting pong
    // needs the full queue first, and reading the end needs the abort.
    enum class Before { nothing, full_queue, pong_waiting_for_room, peer_aborted, peer_aborted_and_read };
    const std::pair<Before, const char*> cases[] = {
        {Before::nothing, "idle"},
        {Before::full_queue, "frames queued that nobody reads"},
        {Before::pong_waiting_for_room, "a pong waiting for room"},
        {Before::peer_aborted, "the peer aborted, end not read"},
        {Before::peer_aborted_and_read, "the peer aborted, end read"},
    };
    for (auto tls : {WsTestServer::Tls::none, WsTestServer::Tls::localhost}) {
        for (const auto& [before, name] : cases) {
            SCOPED_TRACE(std::string(name) + (tls == WsTestServer::Tls::none ? " (ws)" : " (wss)"));
            WsTestServer server(tls);
            // The count may include connections from elsewhere in the process, so the test
            // compares with this value instead of zero.
            const std::size_t baseline = ws::open_connections();
            const bool gone = run([&, before = before]() -> awaitable<bool> {
                {
                    // The inner block ends the connection's life while run() is still driving the
                    // io_context, so its cleanup can proceed. Dropping it by returning would let
                    // run() stop the context first.
                    Options options;
                    options.queue_frames = 1;
                    auto c = co_await ws::connect(server.url("/"), options);
                    if (!c) co_return false;
                    co_await eventually(
                        [&] { return server.accepted() > 0 && server.connection(0).request.size() > 0; });
                    if (before == Before::full_queue || before == Before::pong_waiting_for_room) {
                        // Three texts for a queue of one: the first fills it and the rest have to
                        // wait outside.
                        for (int i = 0; i < 3; ++i) server.send_text(0, "unread " + std::to_string(i));
                        co_await eventually([&] { return server.connection(0).request.size() > 0; });
                        co_await velkari::support::async::sleep_for(50ms);
                    }
                    if (before == Before::pong_waiting_for_room) {
                        (void)co_await (*c)->send_ping();
                        // The server has seen the ping; the pause then lets its pong reach the
                        // client, where there is no room for it.
                        co_await eventually([&] { return server.connection(0).pings == 1; });
                        co_await velkari::support::async::sleep_for(50ms);
                    }
                    if (before == Before::peer_aborted || before == Before::peer_aborted_and_read) {
                        // The pause lets the client notice the abort, so that the end is already
                        // pending when the connection is dropped.
                        server.abort(0);
                        co_await velkari::support::async::sleep_for(50ms);
                    }
                    // No frames were sent in this case, so the one event collected is the end of
                    // the stream.
                    if (before == Before::peer_aborted_and_read) (void)co_await collect(**c, 1);
                    // Still counted, even after the peer has aborted: it is the drop that releases
                    // the connection, not the end of the stream.
                    EXPECT_EQ(ws::open_connections(), baseline + 1);
                }  // dropped here
                // The cleanup finishes after the block has closed, so the count is waited for and
                // not read at once.
                co_return co_await eventually([&] { return ws::open_connections() == baseline; });
            });
            EXPECT_TRUE(gone) << ws::open_connections() - baseline << " connection(s) left";
        }
    }
}

// With a peer that does not read, the first sends can still succeed because the system buffers
// them. Once the buffers are full a write stops making progress, and the write time-out has to end
// it.
TEST(WsClient, SendGivesUpWhenThePeerStopsReading) {
    for (const bool batched : {false, true}) {
        WsTestServer server(WsTestServer::Tls::none, WsTestServer::Behaviour::no_read);
        auto errors = run([&]() -> awaitable<std::pair<std::string, std::string>> {
            Options options;
            options.write_timeout = 300ms;
            auto c = co_await ws::connect(server.url("/"), options);
            if (!c) co_return std::pair<std::string, std::string>{"no connection", ""};
            const std::string chunk(1 << 20, 'x');
            std::string first_error;
            // Up to 1000 rounds of 1 MiB, meant to be far more than the buffers hold; the loop
            // stops at the first error.
            for (int i = 0; i < 1000 && first_error.empty(); ++i) {
                std::expected<void, std::string> sent;
                if (batched) {
                    // Four pieces of 262,144 bytes, so a batched round carries the same 1 MiB as a
                    // single one.
                    std::vector<std::string> quarters(4, chunk.substr(0, chunk.size() / 4));
                    sent = co_await (*c)->send_texts(std::move(quarters));
                } else {
                    sent = co_await (*c)->send_text(chunk);
                }
                if (!sent) first_error = sent.error();
            }
            // After a timed-out send the connection must refuse further ones. The wording of this
            // second error is left open and only its presence is checked.
            auto ping = co_await (*c)->send_ping();
            co_return std::pair{first_error, ping ? std::string() : ping.error()};
        });
        EXPECT_EQ(errors.first, "send timed out") << batched;
        EXPECT_FALSE(errors.second.empty()) << batched;
    }
}
