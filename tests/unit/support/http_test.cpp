// The HTTP client against a real loopback server (plain TCP and TLS with the test CA).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>

#include "support/http/client.hpp"
#include "support/raw_server.hpp"
#include "support/tcp_counters.hpp"

namespace http = velkari::support::http;
using velkari::testing::awaitable;
using velkari::testing::RawConnection;
using velkari::testing::RawServer;
using velkari::testing::run;
using namespace std::chrono_literals;

namespace {

using Stage = http::TransportError::Stage;

std::string path_of(const std::string& request) {
    auto first = request.find(' ');
    return request.substr(first + 1, request.find(' ', first + 1) - first - 1);
}

std::string answer(int status, const std::string& reason, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers every request with the same bytes, then closes.
RawServer::Script replying(std::string bytes) {
    return [bytes](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write(bytes);
    };
}

http::Result<http::Response> send_now(http::Request request) { return run(http::send(std::move(request))); }

http::Result<http::Response> download_now(std::string url, http::DownloadOptions options = {}) {
    return run(http::download(std::move(url), options));
}

std::string base(const RawServer& server, bool tls, const std::string& host = "") {
    std::string h = host.empty() ? (tls ? "localhost" : "127.0.0.1") : host;
    return std::string(tls ? "https://" : "http://") + h + ":" + std::to_string(server.port());
}

// A port with nothing listening on it.
unsigned short closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(HttpSend, WritesTheRequestLineHostAndCallersHeadersOnlyInTheirOrder) {
    struct Case {
        const char* name;
        http::Request request;  // url holds only the path and query
        std::string expected;   // "{host}" stands for host:port
    };
    const std::vector<http::Header> authenticated = {{"Content-Type", "application/json"},
                                                     {"Accept", "application/json"},
                                                     {"Agent-Id", "agent-1"},
                                                     {"Agent-Secret", "s3cr3t"}};
    const Case cases[] = {
        {"GET without body has no Content-Length",
         {"GET", "/agent/authenticated/programs", authenticated, std::nullopt, std::nullopt},
         "GET /agent/authenticated/programs HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
         "Accept: application/json\r\nAgent-Id: agent-1\r\nAgent-Secret: s3cr3t\r\n\r\n"},
        {"POST with body ends with Content-Length",
         {"POST",
          "/agent/authenticate",
          {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
          std::string(R"({"a":"é"})"),
          5s},
         "POST /agent/authenticate HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
         "Accept: application/json\r\nContent-Length: 10\r\n\r\n{\"a\":\"é\"}"},
        {"empty body still sends Content-Length 0",
         {"POST", "/relays/done", {{"Agent-ID", "x"}, {"accept", "*/*"}}, std::string(), std::nullopt},
         "POST /relays/done HTTP/1.1\r\nHost: {host}\r\nAgent-ID: x\r\naccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {"empty path becomes / and the query is kept",
         {"GET", "?q=a%20b", {}, std::nullopt, std::nullopt},
         "GET /?q=a%20b HTTP/1.1\r\nHost: {host}\r\n\r\n"},
    };
    for (bool tls : {false, true}) {
        RawServer server({.tls = tls}, replying(answer(200, "OK", "")));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " (tls)" : " (plain)"));
            http::Request request = c.request;
            request.url = base(server, tls) + request.url;
            auto result = send_now(request);
            ASSERT_TRUE(result) << result.error().message;
            std::string expected = c.expected;
            std::string host = (tls ? "localhost:" : "127.0.0.1:") + std::to_string(server.port());
            expected.replace(expected.find("{host}"), 6, host);
            ASSERT_FALSE(server.requests().empty());
            EXPECT_EQ(server.requests().back(), expected);
        }
    }
}

TEST(HttpSend, ReadsStatusReasonHeadersAndEveryFormOfBody) {
    const std::string big(20 * 1024 * 1024, 'z');  // beyond Beast's default body limit
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;  // the body ends with the connection (no close_notify under TLS)
        unsigned status;
        std::string reason;
        std::string body;
    };
    const Case cases[] = {
        {"content-length", answer(201, "Created", "hello", "X-Trace: t1\r\n"), false, 201, "Created", "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, 200,
         "OK", "abcde"},
        {"until close", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\noops", true, 500,
         "Internal Server Error", "oops"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "No Content", ""},
        {"large", answer(200, "OK", big), false, 200, "OK", big},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " (tls)" : " (plain)"));
            RawServer server({.tls = tls}, [&c](RawConnection& conn) -> awaitable<void> {
                co_await conn.read_request();
                co_await conn.write(c.bytes);
                if (!c.close_after) co_await conn.stall();  // the client must not wait for the close
            });
            auto result = send_now({"GET", base(server, tls) + "/x", {}, std::nullopt, std::nullopt});
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->status, c.status);
            EXPECT_EQ(result->reason, c.reason);
            EXPECT_TRUE(result->body == c.body) << result->body.size();
        }
    }
    RawServer server(replying(answer(200, "OK", "", "X-One: 1\r\nx-two: 2\r\n")));
    auto result = send_now({"GET", base(server, false) + "/", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->headers.size(), 3u);
    EXPECT_EQ(result->headers[0].name, "X-One");
    EXPECT_EQ(result->headers[1].name, "x-two");
    EXPECT_EQ(result->headers[1].value, "2");
}

TEST(HttpSend, InvalidHeaderFailsBeforeAnythingIsSentAndNeverShowsTheValue) {
    struct Case {
        std::string name;
        std::string value;
        bool valid;
    };
    const Case cases[] = {
        {"Agent-Secret", "line\nbreak", false},
        {"Agent-Secret", "carriage\rreturn", false},
        {"Agent-Secret", std::string("nul\0byte", 8), false},
        {"Agent-Secret", "del\x7f", false},
        {"Agent-Secret", "trailing\r\n", false},
        {"Bad Name", "fine", false},
        {"", "fine", false},
        {"Agent-Secret", "tab\tand spaces, é and ~!", true},
    };
    RawServer server(replying(answer(200, "OK", "")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        int before = server.connections();
        auto result = send_now(
            {"GET", base(server, false) + "/", {{"Accept", "a"}, {c.name, c.value}}, std::nullopt, std::nullopt});
        EXPECT_EQ(bool(result), c.valid);
        if (c.valid) continue;
        EXPECT_EQ(result.error().stage, Stage::request);
        EXPECT_EQ(result.error().message.find(c.value), std::string::npos) << result.error().message;
        EXPECT_EQ(server.connections(), before);
    }
}

TEST(HttpSend, TransportFailuresAreReportedWithTheirStage) {
    RawServer silent([](RawConnection& c) -> awaitable<void> { co_await c.stall(); });  // never speaks
    RawServer hangs_up([](RawConnection& c) -> awaitable<void> { co_await c.read_request(); });
    RawServer no_answer({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.stall();
    });
    RawServer short_body({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    });
    RawServer stalled_body([](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        co_await c.stall();
    });
    RawServer garbage(replying("NOT HTTP AT ALL\r\n\r\n"));
    RawServer speaks_first([](RawConnection& c) -> awaitable<void> { co_await c.write("HTTP/1.1 400 Bad\r\n\r\n"); });
    using Cause = http::TransportError::Cause;
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::chrono::milliseconds> timeout;
        Stage stage;
        std::string message_part;
        std::optional<Cause> cause;  // nothing: either (the lookup may or may not beat a passed deadline)
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", std::nullopt, Stage::request, "connect",
         Cause::other},
        {"unknown host", "http://no-such-host.invalid/", 5s, Stage::request, "resolve", Cause::lookup},
        {"no time even to resolve", "http://localhost:" + std::to_string(no_answer.port()) + "/", 0ms, Stage::request,
         "timed out", std::nullopt},
        {"unsupported scheme", "ftp://127.0.0.1/", std::nullopt, Stage::request, "scheme", Cause::other},
        {"not a URL", "localhost:80/x", std::nullopt, Stage::request, "URL", Cause::other},
        {"TLS to a silent server", base(silent, true), 300ms, Stage::request, "timed out", Cause::tls},
        {"TLS to a plain server", base(speaks_first, true), 5s, Stage::request, "TLS handshake", Cause::tls},
        {"closed before the answer", base(hangs_up, false), std::nullopt, Stage::request, "closed", Cause::other},
        {"no answer within the time-out", base(no_answer, true), 300ms, Stage::request, "timed out", Cause::other},
        {"not HTTP", base(garbage, false), 5s, Stage::request, "read answer", Cause::other},
        {"body cut short", base(short_body, true), std::nullopt, Stage::body, "body", Cause::other},
        {"body stalls past the time-out", base(stalled_body, false), 300ms, Stage::body, "timed out", Cause::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = send_now({"GET", c.url, {}, std::nullopt, c.timeout});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().stage, c.stage);
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        if (c.cause) {
            EXPECT_EQ(result.error().cause, *c.cause) << result.error().message;
        }
        if (c.stage == Stage::body) {
            EXPECT_EQ(result.error().status, 200u);
        }
    }
}

TEST(HttpSend, AnInactivityRuleEndsASilentExchangeButNotASlowSteadyOne) {
    RawServer silent({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.stall();
    });
    RawServer silent_mid_body({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        co_await c.stall();
    });
    // Ten pieces 100 ms apart: the whole answer takes three times the window, no gap reaches it.
    RawServer trickling({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        for (int i = 0; i < 10; ++i) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
            co_await c.write(std::string(1, char('0' + i)));
        }
    });
    auto request = [](const RawServer& server) {
        http::Request r{"GET", base(server, true) + "/", {}, std::nullopt, std::nullopt};
        r.inactivity_timeout = 300ms;
        return r;
    };
    auto head = send_now(request(silent));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().stage, Stage::request);
    EXPECT_NE(head.error().message.find("timed out"), std::string::npos) << head.error().message;
    auto body = send_now(request(silent_mid_body));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().stage, Stage::body);
    EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;
    auto slow = send_now(request(trickling));
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body, "0123456789");
}

// Each exchange's bytes on the wire (TLS included) count to its own purpose, also when two purposes
// take turns on one kept connection.
TEST(HttpSend, CountsEachExchangesWireBytesToItsPurpose) {
    namespace net = velkari::support::net;
    if (!velkari::testing::tcp_counters_available()) GTEST_SKIP() << "no TCP byte counters on this system";
    const std::string big(50'000, 'x');
    RawServer server({.tls = true}, [big](RawConnection& c) -> awaitable<void> {
        for (;;) {
            co_await c.read_request();
            co_await c.write(answer(200, "OK", big));
        }
    });
    struct Grew {
        net::Purpose purpose;
        net::Usage usage;
    };
    auto grown = run([&]() -> awaitable<std::vector<Grew>> {
        std::vector<Grew> out;
        for (auto purpose : {net::Purpose::authentication, net::Purpose::rest, net::Purpose::authentication}) {
            const net::Usage before = net::totals();
            http::Request r{"POST", base(server, true) + "/", {}, std::string(20'000, 'y'), 5s};
            r.purpose = purpose;
            auto answered = co_await http::send(std::move(r));
            EXPECT_TRUE(answered) << answered.error().message;
            const net::Usage after = net::totals();
            Grew g{purpose, {}};
            for (std::size_t i = 0; i < net::purpose_count; ++i) g.usage[i] = net::since(before[i], after[i]);
            out.push_back(g);
        }
        co_return out;
    }());
    EXPECT_EQ(server.connections(), 1);
    for (const auto& g : grown) {
        for (std::size_t i = 0; i < net::purpose_count; ++i) {
            SCOPED_TRACE(i);
            if (i != std::size_t(g.purpose)) {
                EXPECT_EQ(g.usage[i].sent + g.usage[i].received, 0u);
                continue;
            }
            // The body and the head, the TLS records' overhead, and the first one's handshake.
            EXPECT_GE(g.usage[i].received, 50'000u);
            EXPECT_LT(g.usage[i].received, 60'000u);
            EXPECT_GE(g.usage[i].sent, 20'000u);
            EXPECT_LT(g.usage[i].sent, 25'000u);
        }
    }
}

TEST(HttpTls, VerifiesThePeerAgainstTheTrustStoreAndTheHostName) {
    // A self-signed certificate for localhost that the trust store does not know.
    auto dir = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string untrusted = (dir / "untrusted").string();
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + untrusted + ".key -out " + untrusted +
                          ".pem -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,"
                          "IP:127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    struct Case {
        std::string certificate;
        std::string host;
        bool accepted;
    };
    const Case cases[] = {
        {"server", "localhost", true}, {"server", "127.0.0.1", true},   {"other", "localhost", false},
        {"other", "127.0.0.1", false}, {untrusted, "localhost", false}, {untrusted, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate + " for " + c.host);
        RawServer server({.tls = true, .certificate = c.certificate}, replying(answer(200, "OK", "ok")));
        auto result = send_now({"GET", base(server, true, c.host) + "/", {}, std::nullopt, 5s});
        EXPECT_EQ(bool(result), c.accepted) << (result ? "" : result.error().message);
        if (!c.accepted) {
            EXPECT_NE(result.error().message.find("TLS handshake"), std::string::npos) << result.error().message;
            EXPECT_TRUE(server.requests().empty());
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(HttpTls, RepeatedConnectionsResumeTheSessionOfTheirOwnServerOnly) {
    RawServer first({.tls = true}, replying(answer(200, "OK", "ok")));
    RawServer second({.tls = true}, replying(answer(200, "OK", "ok")));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_now({"GET", base(first, true) + "/", {}, std::nullopt, 5s}));
    EXPECT_EQ(first.connections(), 3);
    EXPECT_EQ(first.resumed(), 2);
    // Another port is another server: its first handshake is a full one.
    ASSERT_TRUE(send_now({"GET", base(second, true) + "/", {}, std::nullopt, 5s}));
    ASSERT_TRUE(send_now({"GET", base(second, true) + "/", {}, std::nullopt, 5s}));
    EXPECT_EQ(second.resumed(), 1);
    // The address and the name of one server are kept apart, each verified on its first handshake.
    ASSERT_TRUE(send_now({"GET", base(first, true, "127.0.0.1") + "/", {}, std::nullopt, 5s}));
    EXPECT_EQ(first.resumed(), 2);
}

// Three requests one after the other on one execution context, with a pause after each; gives
// the bodies, or the failures.
awaitable<std::vector<std::string>> three_requests(std::string url) {
    std::vector<std::string> out;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
        http::Request request;
        request.url = url;
        request.timeout = 5s;
        auto answer = co_await http::send(std::move(request));
        out.push_back(answer ? answer->body : "failed: " + answer.error().message);
        // Time for a closing server's end of the connection to arrive.
        boost::asio::steady_timer pause(ex, 50ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return out;
}

// The agent asks the cloud something every few seconds: a connection the server keeps open
// carries the next request, and one the server closes (or says it will close) is not used again.
TEST(HttpSend, KeepsAConnectionForTheNextRequestOnlyWhileTheServerDoes) {
    auto serving_each = [](std::string bytes, bool close_after) -> RawServer::Script {
        return [bytes, close_after](RawConnection& c) -> awaitable<void> {
            do {
                co_await c.read_request();
                co_await c.write(bytes);
            } while (!close_after);
        };
    };
    struct Case {
        const char* name;
        RawServer::Script script;
        int connections;  // for three requests
    };
    const Case cases[] = {
        {"kept open", serving_each(answer(200, "OK", "ok"), false), 1},
        {"Connection: close", serving_each(answer(200, "OK", "ok", "Connection: close\r\n"), true), 3},
        {"closed after the answer without a word", serving_each(answer(200, "OK", "ok"), true), 3},
        {"body ends with the connection", serving_each("HTTP/1.1 200 OK\r\n\r\nok", true), 3},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " (tls)" : " (plain)"));
            RawServer server({.tls = tls}, c.script);
            auto bodies = run(three_requests(base(server, tls) + "/agent/authenticated/programs"));
            EXPECT_EQ(bodies, std::vector<std::string>(3, "ok"));
            EXPECT_EQ(server.connections(), c.connections);
            EXPECT_EQ(server.requests().size(), 3u);
        }
    }
}

// A server whose answers depend on the path: /to/<status>/<location> redirects, /ok answers "bundle".
RawServer::Script redirecting() {
    return [](RawConnection& c) -> awaitable<void> {
        std::string path = path_of(co_await c.read_request());
        if (path.rfind("/to/", 0) == 0) {
            auto slash = path.find('/', 4);
            std::string status = path.substr(4, slash - 4);
            std::string location = path.substr(slash + 1);
            std::string head = "Location: " + (location.rfind("http", 0) == 0 ? location : "/" + location) + "\r\n";
            if (status == "none") co_await c.write(answer(302, "Found", "moved", ""));
            else co_await c.write(answer(std::stoi(status), "Moved", "moved", head));
        } else if (path == "/ok") {
            co_await c.write(answer(200, "OK", "bundle", "Content-Type: application/zip\r\n"));
        } else {
            co_await c.write(answer(404, "Not Found", "missing"));
        }
    };
}

TEST(HttpDownload, FollowsRedirectsWithPlainGets) {
    RawServer plain(redirecting());
    RawServer secure({.tls = true}, redirecting());
    const std::string p = base(plain, false), s = base(secure, true);
    struct Case {
        const char* name;
        std::string url;
        unsigned status;
        std::string body;
        std::vector<std::string> secure_paths;  // what the TLS server saw, in order
    };
    const Case cases[] = {
        {"no redirect", s + "/ok", 200, "bundle", {"/ok"}},
        {"every redirect status, relative",
         s + "/to/301/to/302/to/303/to/307/to/308/ok",
         200,
         "bundle",
         {"/to/301/to/302/to/303/to/307/to/308/ok", "/to/302/to/303/to/307/to/308/ok", "/to/303/to/307/to/308/ok",
          "/to/307/to/308/ok", "/to/308/ok", "/ok"}},
        {"absolute, to another server", s + "/to/302/" + p + "/ok", 200, "bundle", {"/to/302/" + p + "/ok"}},
        {"refusal comes back as an answer", s + "/missing", 404, "missing", {"/missing"}},
        {"redirect without location comes back as is", s + "/to/none/x", 302, "moved", {"/to/none/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = static_cast<int>(secure.requests().size());
        auto result = download_now(c.url);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        auto seen = secure.requests();
        ASSERT_EQ(seen.size() - before, c.secure_paths.size());
        for (std::size_t i = 0; i < c.secure_paths.size(); ++i) {
            EXPECT_EQ(seen[before + i], "GET " + c.secure_paths[i] + " HTTP/1.1\r\nHost: localhost:" +
                                            std::to_string(secure.port()) + "\r\n\r\n");
        }
    }
}

TEST(HttpDownload, RefusesWhatItMustNotFollow) {
    RawServer plain(redirecting());
    RawServer secure({.tls = true}, redirecting());
    const std::string p = base(plain, false), s = base(secure, true);
    http::DownloadOptions https_only;
    https_only.https_only = true;
    http::DownloadOptions three;
    three.max_redirects = 3;
    struct Case {
        const char* name;
        std::string url;
        http::DownloadOptions options;
        std::string message_part;
    };
    const Case cases[] = {
        {"plain URL when https only", p + "/ok", https_only, "non-https"},
        {"redirect to plain when https only", s + "/to/302/" + p + "/ok", https_only, "non-https"},
        {"too many redirects", s + "/to/302/to/302/to/302/to/302/ok", three, "too many redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = download_now(c.url, c.options);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
    }
    EXPECT_EQ(plain.connections(), 0);
    EXPECT_EQ(secure.requests().size(), 5u);  // one refused redirect, then four hops before the limit
}

TEST(HttpDownload, InactivityEndsTheTransferAtTheRightStage) {
    RawServer no_head({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.stall();
    });
    RawServer slow_body({.tls = true}, [](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        co_await c.stall();
    });
    http::DownloadOptions quick;
    quick.inactivity_timeout = 300ms;
    auto head = download_now(base(no_head, true) + "/", quick);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().stage, Stage::request);
    auto body = download_now(base(slow_body, true) + "/", quick);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().stage, Stage::body) << body.error().message;
    EXPECT_EQ(body.error().status, 200u);
    EXPECT_NE(body.error().message.find("timed out"), std::string::npos);
}

TEST(HttpDownload, BodyLimitAndLargeBodies) {
    const std::string big(24 * 1024 * 1024, 'b');
    RawServer server({.tls = true}, replying(answer(200, "OK", big)));
    auto whole = download_now(base(server, true) + "/");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE(whole->body == big);
    http::DownloadOptions small;
    small.body_limit = 1024 * 1024;
    auto limited = download_now(base(server, true) + "/", small);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().stage, Stage::body);
    EXPECT_EQ(limited.error().status, 200u);
    EXPECT_NE(limited.error().message.find("too large"), std::string::npos);
}

// What open_download gave: the head, the announced length and the body read in pieces of 100 kB.
struct ReadInPieces {
    http::Response head;
    std::optional<std::uint64_t> length;
    std::string body;
    bool pieces_full = true;  // every piece but the last filled the buffer
    std::optional<http::TransportError> error;
};

awaitable<ReadInPieces> read_in_pieces(std::string url, http::DownloadOptions options) {
    ReadInPieces out;
    auto opened = co_await http::open_download(std::move(url), std::move(options));
    if (!opened) {
        out.error = opened.error();
        co_return out;
    }
    out.head = opened->head();
    out.length = opened->content_length();
    std::vector<char> buffer(100000);
    for (;;) {
        auto piece = co_await opened->read(std::span<char>(buffer.data(), buffer.size()));
        out.body.append(buffer.data(), piece.size);
        if (piece.error) out.error = piece.error;
        if (piece.error || piece.done) co_return out;
        if (piece.size != buffer.size()) out.pieces_full = false;
    }
}

// A body read a buffer at a time never needs the whole of it in memory; the caller's headers go out
// on every hop, after Host.
TEST(HttpDownload, ReadsTheBodyInPiecesAndSendsTheCallersHeadersOnEveryHop) {
    const std::string body(300000, 'x');
    RawServer secure({.tls = true}, [&body](RawConnection& c) -> awaitable<void> {
        const std::string path = path_of(co_await c.read_request());
        if (path == "/moved") co_await c.write(answer(302, "Found", "", "Location: /b.zip\r\n"));
        else co_await c.write(answer(206, "Partial Content", body, "Content-Range: bytes 5-300004/300005\r\n"));
    });
    http::DownloadOptions options;
    options.headers = {{"Range", "bytes=5-"}, {"If-Range", "\"v1\""}};
    auto got = run(read_in_pieces(base(secure, true) + "/moved", options));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.head.status, 206u);
    EXPECT_EQ(got.head.body, "");
    EXPECT_EQ(got.length, std::optional<std::uint64_t>(body.size()));
    EXPECT_NE(http::find_header(got.head, "content-range"), nullptr);
    EXPECT_TRUE(got.body == body);
    EXPECT_TRUE(got.pieces_full);
    const auto seen = secure.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen)
        EXPECT_TRUE(request.ends_with("\r\nRange: bytes=5-\r\nIf-Range: \"v1\"\r\n\r\n")) << request;

    http::DownloadOptions bad;
    bad.headers = {{"If-Range", "\"v1\"\r\nAgent-Id: x"}};
    auto refused = run(read_in_pieces(base(secure, true) + "/b.zip", bad));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message, "invalid value for header If-Range");
    EXPECT_EQ(secure.requests().size(), 2u);
}

TEST(HttpUrl, LoggableUrlsShowNeitherQueryNorUserInformation) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://cdn.example/b/app.zip", "https://cdn.example/b/app.zip"},
        {"https://cdn.example:8443/b/app.zip?X-Sig=abc&exp=1", "https://cdn.example:8443/b/app.zip?\u2026"},
        {"https://user:pw@cdn.example/app.zip", "https://cdn.example/app.zip"},
        {"https://cdn.example/app.zip#part", "https://cdn.example/app.zip"},
        {"https://cdn.example?token=t", "https://cdn.example?\u2026"},
        {"https://[::1]:9/a?b", "https://[::1]:9/a?\u2026"},
        {"not a url", "not a url"},
        {"not a url?token=t", "not a url?\u2026"},
        {"https://us er:pw@host/a b?token=t", "https://host/a b?\u2026"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(http::loggable_url(url), shown) << url;
}

}  // namespace
