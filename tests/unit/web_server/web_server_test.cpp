// The local web server over loopback: the path table, keep-alive, and what it does with clients that
// send too much, too slowly, or too many connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/log/log.hpp"
#include "support/run_coroutine.hpp"
#include "web_server/files.hpp"
#include "web_server/request.hpp"
#include "web_server/web_server.hpp"

using namespace velkari::web_server;
using velkari::parts::state::ConnectionMode;
using velkari::support::async::Guarded;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A web server on 127.0.0.1 and a free port, run by two threads like the agent's runtime.
class TestServer {
public:
    // Port 0 lets the system pick a free port, so the constructor returns only once start() has
    // reported the port it really bound. By then port_ is set and a client can connect straight
    // away.
    explicit TestServer(Limits limits = {}, ConnectionMode mode = ConnectionMode::Autonomous)
        : mode_(std::make_shared<Guarded<ConnectionMode>>(mode)),
          server_(WebServer::Address{"127.0.0.1", 0}, mode_, limits),
          guard_(asio::make_work_guard(io_)) {
        // The callback runs on an io thread and holds a reference to this local promise. Waiting
        // on its future below keeps the constructor from returning before the port has been handed
        // over.
        std::promise<std::uint16_t> bound;
        asio::co_spawn(io_, server_.start([&bound](std::uint16_t p) { bound.set_value(p); }), asio::detached);
        // The coroutine is already queued on io_ and starts when these threads call run(). The
        // work guard keeps run() from returning in moments when no operation is pending.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        auto f = bound.get_future();
        if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the server did not start");
        port_ = f.get();
    }
    ~TestServer() {
        // stop() makes run() return without waiting for open connections or timers. The threads
        // must then be joined before any member goes away, because they run on io_ and destroying
        // a joinable std::thread terminates the process.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return port_; }
    // Writes through the same shared object the server was given, and waits for the write to
    // finish, so a request made after this call sees the new mode.
    void set_mode(ConnectionMode m) {
        velkari::testing::run([&]() -> asio::awaitable<void> { co_await mode_->set(m); });
    }
    WebServer& server() { return server_; }

private:
    // Declared first because guard_ is built from it in the initialiser list. Members are
    // destroyed in reverse order, so io_ also outlives the guard and the thread objects.
    asio::io_context io_{2};
    std::shared_ptr<Guarded<ConnectionMode>> mode_;
    WebServer server_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// A status of 0 means that no complete response arrived, whether through a timeout, a close or a
// socket error.
struct Reply {
    int status = 0;
    // Ends with the CRLF of the last line but without the blank line, so header() finds a line end
    // after the last field too.
    std::string head;  // status line and header fields, lower-cased names kept as sent
    std::string body;
    // The name must be given in lower case, as it is looked up in a lower-cased copy. The CRLF in
    // front ties the match to the start of a line, so "length" does not match inside
    // "content-length". Unlike header(), this tells a missing field from an empty one.
    bool has_header(std::string_view name) const {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
    }
    // Searches a lower-cased copy but cuts the value out of head, so the value keeps its case.
    // Both strings have the same length, so a position in one is valid in the other. A missing
    // field gives an empty string.
    std::string header(std::string_view name) const {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\r\n" + std::string(name) + ":");
        if (at == std::string::npos) return {};
        // Skips the CRLF (2), the name and the colon (1): for "content-length", 14 characters
        // long, the value is looked for from at + 17.
        auto start = at + 2 + name.size() + 1;
        while (head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// A blocking TCP client that speaks raw bytes.
class Client {
public:
    // With connect_now false only the socket is created. Its descriptor is then already held, and
    // connect() can be called later when no new descriptor could be had.
    explicit Client(std::uint16_t port, bool connect_now = true) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (connect_now) connect();
    }
    void connect() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the descriptor; a copy would close the same number twice, possibly after it
    // had been reused for something else.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // The source is left with -1, so its destructor closes nothing. Tests that keep clients in a
    // std::vector need this move when the vector grows. Bytes already received move along with the
    // socket.
    Client(Client&& o) noexcept : port_(o.port_), fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}

    // False when the server closed the connection or the send failed.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test process. The kernel may take only part of the bytes,
            // hence the loop; true means they were handed to the kernel, not that the server read
            // them.
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One response (head and Content-Length body), or status 0 when the connection ended first.
    Reply read_reply(std::chrono::milliseconds within = 5000ms, bool head_only = false) {
        Reply r;
        // One deadline covers head and body together, so a response that trickles in cannot
        // stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + within;
        std::size_t end;
        // The buffer is searched before the socket is read, because an earlier call may already
        // have received the start, or all, of this response.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return r;
        r.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        // The code sits at a fixed place: "HTTP/1.1 " is 9 characters, so the next 3 of "HTTP/1.1
        // 200 OK" are "200".
        r.status = std::stoi(r.head.substr(9, 3));
        // The answer to HEAD announces a length but carries no body; waiting for one would swallow
        // the next response. A missing Content-Length counts as 0, which also lets an interim 100
        // response be read as a reply of its own.
        std::size_t length =
            head_only ? 0 : std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
        // When the body stays incomplete the parsed status is dropped as well, so a caller that
        // checks only the status does not take half a response for a good one.
        while (buffer_.size() < length)
            if (!fill(deadline)) return Reply{};
        r.body = buffer_.substr(0, length);
        // Whatever follows the body belongs to the next pipelined response and stays for the next
        // call.
        buffer_.erase(0, length);
        return r;
    }

    // Whether the server closes the connection within the time (reading and dropping what comes).
    bool closed_within(std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            // The remaining time is worked out anew in each round, so a server that keeps sending
            // data cannot extend the wait.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close. A negative result, such as a reset, counts as closed too,
            // since a server that closes with unread input may cause one.
            if (n <= 0) return true;
        }
    }

private:
    // Does at most one recv() and appends what it got; callers loop until they have enough.
    // Timeout, close and error all give false. Less than one millisecond left is cut to 0 and
    // counts as expired.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[8192];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

// The extra text must consist of whole header lines, each with its own CRLF, such as "Connection:
// close\r\n". The last CRLF added here is the blank line that ends the head.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: device\r\n" + std::string(extra) + "\r\n";
}

// Calls the handler directly, without a socket, so a test sees the Response fields as the handler
// set them. The lambda captures by reference, which works because run() hands back the result
// before these parameters go out of scope.
Response answer(TestServer& s, std::string method, std::string target) {
    return velkari::testing::run([&]() -> asio::awaitable<Response> {
        Request r{std::move(method), std::move(target)};
        co_return co_await s.server().handle_request(std::move(r));
    });
}

// The capture belongs to the fixture, so it exists before SetUp() and outlives a server declared
// in the test body. The server's threads are therefore joined before the capture is destroyed.
class Logged : public ::testing::Test {
protected:
    void SetUp() override { velkari::log::init(velkari::log::Level::debug); }
    velkari::log::Capture capture;
};

}  // namespace

// The path is compared as sent: percent escapes are not decoded and double slashes are not merged.
// Only the query, the fragment and, in an absolute URL, the scheme and host are cut off; an
// absolute URL without a path gives "/".
TEST(RequestPath, OnlyThePathCounts) {
    EXPECT_EQ(request_path("/apps"), "/apps");
    EXPECT_EQ(request_path("/apps?x=1"), "/apps");
    EXPECT_EQ(request_path("/state#top"), "/state");
    EXPECT_EQ(request_path("//index.html"), "//index.html");
    EXPECT_EQ(request_path("/a%2Fb?q"), "/a%2Fb");
    EXPECT_EQ(request_path("http://device:8523/apps?x=1"), "/apps");
    EXPECT_EQ(request_path("http://device:8523"), "/");
    EXPECT_EQ(request_path("*"), "*");
}

using HandleRequest = Logged;

// The server starts in Autonomous mode, which is reported as "offline". The second request uses
// POST and a query to show that neither changes the answer.
TEST_F(HandleRequest, StateFollowsTheConnectionMode) {
    TestServer s;
    auto r = answer(s, "GET", "/state");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.bytes(), R"({"state":"offline"})");
    EXPECT_FALSE(r.content_type);
    s.set_mode(ConnectionMode::Online);
    r = answer(s, "POST", "/state?x=1");
    EXPECT_EQ(r.bytes(), R"({"state":"online"})");
    EXPECT_FALSE(r.content_type);
}

// Both paths give the same bytes, but only the one that names the file carries a content type.
TEST_F(HandleRequest, RootIsTheIndexWithoutContentType) {
    TestServer s;
    auto root = answer(s, "GET", "/");
    EXPECT_EQ(root.status, 200u);
    EXPECT_FALSE(root.content_type);
    EXPECT_EQ(root.bytes(), *find_file("index.html"));
    auto index = answer(s, "GET", "/index.html");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.content_type, "text/html");
    EXPECT_EQ(index.bytes(), *find_file("index.html"));
}

// DELETE is used on purpose: files are served whatever the method. The .ico and .svg cases cover
// the fallback type for extensions without an entry of their own.
TEST_F(HandleRequest, FilesByTheExtensionTable) {
    TestServer s;
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {{"/assets/index-b4d110b8.js", "application/javascript"},
                 {"/assets/index-d106aabd.css?v=2", "text/css"},
                 {"/assets/bg-7a158861.png", "image/png"},
                 {"/favicon.ico", "application/octet-stream"},
                 {"/quorvel-logo.svg", "application/octet-stream"}};
    for (const auto& c : cases) {
        auto r = answer(s, "DELETE", c.target);
        EXPECT_EQ(r.status, 200u) << c.target;
        EXPECT_EQ(r.content_type, c.type) << c.target;
        // File names are stored without the leading slash, so "/assets/index-d106aabd.css?v=2" is
        // looked up as "assets/index-d106aabd.css".
        EXPECT_EQ(r.bytes(), *find_file(request_path(c.target).substr(1))) << c.target;
    }
}

TEST_F(HandleRequest, NotFound) {
    TestServer s;
    // Near misses of paths that do exist: matching is exact, so a trailing slash, a doubled slash,
    // other letter case or an extra segment is enough for a 404.
    for (const char* target : {"/assets", "/assets/", "/assets/index-00000000.js", "//index.html", "/INDEX.HTML",
                               "/apps/", "/state/x", "*"}) {
        auto r = answer(s, "GET", target);
        EXPECT_EQ(r.status, 404u) << target;
        EXPECT_EQ(r.bytes(), "Not Found") << target;
        EXPECT_FALSE(r.content_type) << target;
        EXPECT_TRUE(capture.contains("ERROR: File not found: " + std::string(request_path(target)))) << target;
    }
}

TEST_F(HandleRequest, AppsWithoutAnEngineIsA500) {
    // Pointing at a socket that does not exist makes listing containers fail even on a machine
    // with a running engine. It is set before the server's threads start, because changing the
    // environment while other threads read it is a data race.
    setenv("DOCKER_HOST", "unix:///nonexistent/qrv-web-test.sock", 1);
    TestServer s;
    auto r = answer(s, "GET", "/apps?x=1");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.bytes(), "Failed to fetch app info");
    auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("ERROR: Failed to list containers: "); }));
}

using Serving = Logged;

TEST_F(Serving, KeepAliveAnswersInOrder) {
    TestServer s;
    Client c(s.port());
    // All three requests go out in one send, so the server finds the later ones already waiting
    // behind the first and must keep them for their turn.
    ASSERT_TRUE(c.send(get("/state") + get("/index.html") + get("/nothing-here")));
    auto a = c.read_reply();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"state":"offline"})");
    EXPECT_FALSE(a.has_header("content-type"));
    EXPECT_EQ(a.header("content-length"), "19");
    auto b = c.read_reply();
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.header("content-type"), "text/html");
    auto d = c.read_reply();
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(d.body, "Not Found");
    // Still open for more.
    ASSERT_TRUE(c.send(get("/state")));
    EXPECT_EQ(c.read_reply().status, 200);
}

// Two ways to the same end: an explicit Connection: close, and HTTP/1.0, where closing is the
// default without any header. The HTTP/1.0 reply must carry that version too.
TEST_F(Serving, ConnectionCloseAndHttp10EndTheConnection) {
    TestServer s;
    {
        Client c(s.port());
        ASSERT_TRUE(c.send(get("/state", "Connection: close\r\n")));
        EXPECT_EQ(c.read_reply().status, 200);
        EXPECT_TRUE(c.closed_within(2000ms));
    }
    {
        Client c(s.port());
        ASSERT_TRUE(c.send("GET /state HTTP/1.0\r\n\r\n"));
        auto r = c.read_reply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.head.substr(0, 8), "HTTP/1.0");
        EXPECT_TRUE(c.closed_within(2000ms));
    }
}

TEST_F(Serving, HeadGivesTheHeadersOnly) {
    TestServer s;
    Client c(s.port());
    // The second request follows at once to prove that HEAD sends no body: stray bytes of
    // index.html would stand in front of the next status line and spoil the next reply.
    ASSERT_TRUE(c.send("HEAD /index.html HTTP/1.1\r\nHost: d\r\n\r\n" + get("/state")));
    auto head = c.read_reply(5000ms, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(find_file("index.html")->size()));
    auto next = c.read_reply();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"state":"offline"})");
}

// Body bytes left unread would be taken for the start of the next request. Reusing one connection
// after a body with a length and after a chunked one shows that both were consumed to their exact
// end.
TEST_F(Serving, ABodyIsReadAndDropped) {
    TestServer s;
    Client c(s.port());
    std::string body(10000, 'x');
    ASSERT_TRUE(c.send("POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 10000\r\n\r\n" + body));
    EXPECT_EQ(c.read_reply().body, R"({"state":"offline"})");
    ASSERT_TRUE(c.send("POST /state HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    EXPECT_EQ(c.read_reply().body, R"({"state":"offline"})");
    ASSERT_TRUE(c.send(get("/state")));
    EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(Serving, ExpectContinueIsHonoured) {
    TestServer s;
    Client c(s.port());
    // The four body bytes are held back until the interim 100 has arrived. The final 200 is then
    // read as a second reply on the same connection.
    ASSERT_TRUE(c.send("POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, 100);
    ASSERT_TRUE(c.send("abcd"));
    EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(Serving, ABodyOverTheBoundClosesTheConnection) {
    Limits limits;
    limits.body_bytes = 1000;
    TestServer s(limits);
    {
        Client c(s.port());
        // The announced length is one byte over the bound and no body follows, so the 413 has to
        // come from the header alone.
        ASSERT_TRUE(c.send("POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 1001\r\n\r\n"));
        auto r = c.read_reply();
        EXPECT_EQ(r.status, 413);
        EXPECT_TRUE(c.closed_within(2000ms));
    }
    {
        Client c(s.port());
        ASSERT_TRUE(c.send("POST /state HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // Chunk sizes are hexadecimal: 100 means 256 bytes. No total is announced, so the server
        // must count as it reads; the fourth chunk brings it to 1024, over the bound of 1000.
        std::string chunk = "100\r\n" + std::string(256, 'y') + "\r\n";
        // Sending stops early once the server has closed. Only the close is checked below, since a
        // reset can discard a reply before the client reads it.
        for (int i = 0; i < 8 && c.send(chunk); ++i) {
        }
        EXPECT_TRUE(c.closed_within(2000ms));
    }
    // A new connection shows that the refusals ended only the connections concerned.
    Client other(s.port());
    ASSERT_TRUE(other.send(get("/state")));
    EXPECT_EQ(other.read_reply().status, 200);
}

TEST_F(Serving, OversizedHeadersAreRefused) {
    TestServer s;
    Client big(s.port());
    ASSERT_TRUE(big.send("GET /state HTTP/1.1\r\nHost: d\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n"));
    EXPECT_EQ(big.read_reply().status, 431);
    EXPECT_TRUE(big.closed_within(2000ms));

    Client long_line(s.port());
    // This request line has no end, so the refusal must come from the size reached and not wait
    // for a CRLF. The result of send() is ignored because the server may give up while bytes are
    // still on their way.
    long_line.send("GET /" + std::string(10000, 'p'));
    EXPECT_EQ(long_line.read_reply().status, 431);

    Client other(s.port());
    ASSERT_TRUE(other.send(get("/state")));
    EXPECT_EQ(other.read_reply().status, 200);
}

TEST_F(Serving, GarbageIsABadRequest) {
    TestServer s;
    Client c(s.port());
    ASSERT_TRUE(c.send("HELLO THERE\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, 400);
    EXPECT_TRUE(c.closed_within(2000ms));
}

TEST_F(Serving, SilentAndSlowClientsAreClosed) {
    Limits limits;
    // The limit covers the whole request, not the gap between two reads. The slow client below
    // sends a byte every 100 ms, well inside 600 ms, but its 37 bytes would need about 3.7 s.
    limits.request_timeout = 600ms;
    TestServer s(limits);
    Client silent(s.port());
    Client slow(s.port());
    std::thread trickle([&] {
        std::string request = get("/state");
        for (char ch : request) {
            if (!slow.send(std::string_view(&ch, 1))) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    // Others are answered meanwhile.
    Client other(s.port());
    ASSERT_TRUE(other.send(get("/state")));
    EXPECT_EQ(other.read_reply().status, 200);
    EXPECT_TRUE(silent.closed_within(3000ms));
    // The thread uses the slow client's socket, so it must end before that client is checked. It
    // ends early when a send fails on the closed connection.
    trickle.join();
    EXPECT_TRUE(slow.closed_within(3000ms));
    // An idle keep-alive connection is closed after the same time.
    Client kept(s.port());
    ASSERT_TRUE(kept.send(get("/state")));
    EXPECT_EQ(kept.read_reply().status, 200);
    EXPECT_TRUE(kept.closed_within(3000ms));
}

TEST_F(Serving, ANewcomerReplacesTheLongestWaitingConnection) {
    Limits limits;
    limits.max_connections = 4;
    TestServer s(limits);
    std::vector<Client> idle;
    // The pauses give the four connections a clear order of age, on which the choice of the one to
    // drop depends.
    for (int i = 0; i < 4; ++i) {
        idle.emplace_back(s.port());
        std::this_thread::sleep_for(50ms);
    }
    // Each of these is answered and stays open; the oldest idle connections make room.
    std::vector<Client> newcomers;
    // With four places taken, each newcomer pushes out one idle connection: idle[0], then idle[1],
    // then idle[2]. The three newcomers and idle[3] then fill the four places.
    for (int i = 0; i < 3; ++i) {
        auto& c = newcomers.emplace_back(s.port());
        ASSERT_TRUE(c.send(get("/state")));
        EXPECT_EQ(c.read_reply().status, 200) << i;
    }
    EXPECT_TRUE(idle[0].closed_within(2000ms));
    EXPECT_TRUE(idle[1].closed_within(2000ms));
    EXPECT_TRUE(idle[2].closed_within(2000ms));
    // The youngest is still served.
    ASSERT_TRUE(idle[3].send(get("/state")));
    EXPECT_EQ(idle[3].read_reply().status, 200);
}

TEST_F(Serving, EndingConnectionsMakeRoomForANewcomer) {
    Limits limits;
    limits.max_connections = 4;
    TestServer s(limits);
    // Each is answered and asked to close, but keeps its end open: the server lingers on all four.
    std::vector<Client> ending;
    for (int i = 0; i < 4; ++i) {
        auto& c = ending.emplace_back(s.port());
        ASSERT_TRUE(c.send(get("/state", "Connection: close\r\n")));
        EXPECT_EQ(c.read_reply().status, 200) << i;
    }
    Client newcomer(s.port());
    ASSERT_TRUE(newcomer.send(get("/state")));
    // The short wait matters: the newcomer must get its place promptly, although none of the four
    // clients has closed its end.
    EXPECT_EQ(newcomer.read_reply(300ms).status, 200);
}

// Present when UndefinedBehaviorSanitizer checks dynamic types.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));

// Uses up the process's descriptors so that accept fails, then frees them and expects the server
// to recover by itself, with the connection that was waiting answered.
TEST_F(Serving, AFailedAcceptPausesAndAcceptsAgain) {
    // Before a dynamic type check the sanitizer probes the object's memory by writing it into a
    // pipe; with every descriptor taken the pipe fails and it reports an invalid vptr for any object
    // in any thread (strand service, timer queue): a fault of the check, not of the server.
    if (&__ubsan_handle_dynamic_type_cache_miss != nullptr)
        GTEST_SKIP() << "needs free descriptors for the sanitizer's dynamic type checks";
    Limits limits;
    limits.accept_pause = 50ms;
    TestServer s(limits);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // The client sockets exist before the descriptors run out; the server's accept then fails.
    Client c(s.port());
    Client waiting(s.port(), false);
    std::vector<int> filler;
    rlimit low = original;
    // Only the soft limit is lowered, so it can be raised back to its original value without
    // privileges. A small limit also keeps the number of filler descriptors low.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Each dup() takes a free descriptor until the limit makes it return -1, which ends the loop.
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    // This succeeds although the server cannot accept: the kernel completes the handshake and
    // keeps the connection in the listen queue.
    waiting.connect();
    // Long enough for several rounds of the 50 ms pause, so the failure is met repeatedly and not
    // just once.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiting.send(get("/state")));
    EXPECT_EQ(waiting.read_reply(200ms).status, 0);  // not accepted yet
    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &original);
    // The request is not sent again. It has been waiting in the socket since before the
    // descriptors were freed, and is answered once a later accept succeeds.
    EXPECT_EQ(waiting.read_reply(3000ms).status, 200);
    ASSERT_TRUE(c.send(get("/state")));
    EXPECT_EQ(c.read_reply(3000ms).status, 200);
    EXPECT_TRUE(capture.contains("WARN: Web server could not accept a connection: Too many open files"));
    EXPECT_TRUE(capture.contains("INFO: Web server accepts connections again"));
}

// The second server is given the port the first one already holds. Its start() must log the error
// and return normally, not throw, and the first server must go on answering.
TEST_F(Serving, AnAddressInUseEndsOnlyTheServerTask) {
    TestServer first;
    auto mode = std::make_shared<Guarded<ConnectionMode>>(ConnectionMode::Online);
    WebServer second({"127.0.0.1", first.port()}, mode);
    velkari::testing::run([&]() -> asio::awaitable<void> { co_await second.start(); });
    EXPECT_TRUE(capture.contains("ERROR: Web server error: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                 ": Address already in use"));
    Client c(first.port());
    ASSERT_TRUE(c.send(get("/state")));
    EXPECT_EQ(c.read_reply().status, 200);
}
