// The shared connect path: how URLs become targets, and the TCP options every cloud socket carries;
// the data-use line's hint about the kernel configuration; a meter that outlives its socket's
// descriptor.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/net/connect.hpp"
#include "support/net/usage.hpp"
#include "support/raw_server.hpp"
#include "support/run_coroutine.hpp"
#include "support/tcp_counters.hpp"

namespace net = velkari::support::net;
using velkari::testing::awaitable;
using velkari::testing::RawConnection;
using velkari::testing::RawServer;
using velkari::testing::run;

namespace {

// Each row feeds one URL to parse_target along with the family of schemes the caller accepts, then
// compares all five fields of the result. Where the URL names no port, the scheme supplies it:
// https gives 443 and http gives 80.
TEST(NetTarget, ParsesBothSchemeFamiliesTheSameWay) {
    struct Case {
        const char* url;
        net::Schemes schemes;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        // Path and query together; a URL with neither still yields "/", since a request line
        // cannot have an empty target.
        const char* resource;
    };
    const Case cases[] = {
        {"https://api.example.com", net::Schemes::http, true, "api.example.com", "443", "api.example.com", "/"},
        {"http://api.example.com/a/b?c=d", net::Schemes::http, false, "api.example.com", "80", "api.example.com",
         "/a/b?c=d"},
        {"wss://mq.example.com:8443/ws?token=x", net::Schemes::ws, true, "mq.example.com", "8443",
         "mq.example.com:8443", "/ws?token=x"},
        {"ws://[::1]:9/", net::Schemes::ws, false, "::1", "9", "[::1]:9", "/"},
        // An empty port is the scheme's own, for both clients alike.
        {"https://api.example.com:/x", net::Schemes::http, true, "api.example.com", "443", "api.example.com:", "/x"},
        {"wss://mq.example.com:/x", net::Schemes::ws, true, "mq.example.com", "443", "mq.example.com:", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto t = net::parse_target(c.url, c.schemes);
        // Has to be an ASSERT: the lines below dereference t, which is undefined when parsing
        // failed. One bad row therefore ends the test, and the trace names its URL.
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->tls, c.tls);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->host_header, c.host_header);
        EXPECT_EQ(t->resource, c.resource);
    }
}

// The family decides as much as the spelling does: a wss URL is well formed but refused for an
// http caller, and https is refused for a ws caller. In the third row the authority between the
// second and third slash is empty, so there is no host.
TEST(NetTarget, RefusesWhatItCannotReachWithoutQuotingTheUrl) {
    struct Case {
        const char* url;
        net::Schemes schemes;
        const char* error;
    };
    const Case cases[] = {
        {"wss://mq.example.com/?token=secret", net::Schemes::http, "unsupported URL scheme"},
        {"https://api.example.com/?token=secret", net::Schemes::ws, "unsupported URL scheme"},
        {"https:///path?token=secret", net::Schemes::http, "URL has no host"},
        {"ws://a b/?token=secret", net::Schemes::ws, "invalid URL"},
    };
    for (const auto& c : cases) {
        auto t = net::parse_target(c.url, c.schemes);
        ASSERT_FALSE(t) << c.url;
        // Compares the whole text, not a part of it, so an error that also carried the URL, and
        // with it the token in the query, would fail here.
        EXPECT_EQ(t.error(), c.error) << c.url;
    }
}

TEST(NetTarget, AddressesAndAuthorities) {
    struct Case {
        const char* host;
        bool address;
        const char* authority;  // with port 443
    };
    const Case cases[] = {
        {"api.example.com", false, "api.example.com:443"},
        {"127.0.0.1", true, "127.0.0.1:443"},
        {"::1", true, "[::1]:443"},
        {"fe80::1%eth0", true, "[fe80::1%eth0]:443"},
        {"localhost", false, "localhost:443"},
        {"300.1.1.1", false, "300.1.1.1:443"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::is_address(c.host), c.address) << c.host;
        EXPECT_EQ(net::authority(c.host, "443"), c.authority) << c.host;
    }
}

// Which step of a connection failed, and a proxy's refusal as a number, beside the texts.
TEST(NetOpen, TellsTheStepThatFailedAndTheProxysAnswer) {
    RawServer refusing([](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    });
    RawServer allowing([](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 Connection established\r\n\r\n");
        co_await c.stall();
    });
    // Port 0 lets the kernel pick a free port. The acceptor is destroyed at the end of the block,
    // leaving a port number on which nothing listens, so a connection to it is refused.
    unsigned short closed;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed = probe.local_endpoint().port();
    }
    auto via = [](unsigned short port) {
        return std::optional<velkari::support::proxy::Proxy>({"127.0.0.1", std::to_string(port), ""});
    };
    using Step = net::OpenError::Step;
    struct Case {
        const char* name;
        std::string host, port;
        std::optional<velkari::support::proxy::Proxy> via;
        std::optional<Step> step;  // nothing: it opens
        unsigned proxy_status;
        // Only the start is compared, because what follows "connect: " is the reason for the
        // failure and not part of what this test fixes.
        std::string message_start;
    };
    // Names under .invalid and .example are reserved and do not resolve in public DNS. The rows
    // with a proxy still get past the lookup step, which shows that the target's name is left to
    // the proxy and not looked up here.
    const Case cases[] = {
        {"unknown host", "no-such-host.invalid", "443", std::nullopt, Step::lookup, 0, "resolve no-such-host.invalid"},
        {"nothing listens", "127.0.0.1", std::to_string(closed), std::nullopt, Step::connect, 0, "connect: "},
        {"no proxy there", "cloud.example", "443", via(closed), Step::connect, 0, "connect to proxy: "},
        {"the proxy wants credentials", "cloud.example", "443", via(refusing.port()), Step::tunnel, 407,
         "proxy refused the tunnel: 407 Proxy Authentication Required"},
        {"the proxy tunnels", "cloud.example", "443", via(allowing.port()), std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is built inside the coroutine to get the executor that runs it, and it is
        // destroyed when the coroutine ends, so no row inherits a connection from the one before.
        // Capturing c by reference holds because run returns only once the result is there.
        auto opened = run([&]() -> awaitable<std::expected<void, net::OpenError>> {
            boost::beast::tcp_stream stream(co_await boost::asio::this_coro::executor);
            net::Target target;
            // Describes the target only: open_tcp stops at the TCP connection or tunnel. The
            // allowing server never speaks TLS, and that row still opens.
            target.tls = true;
            target.host = c.host;
            target.port = c.port;
            net::Timing timing;
            // The deadline is a point in time, not a duration, so it is taken afresh for each row;
            // a slow lookup in one row does not eat into the next.
            timing.deadline = net::Clock::now() + std::chrono::seconds(10);
            co_return co_await net::open_tcp(stream, target, c.via, timing);
        });
        if (!c.step) {
            EXPECT_TRUE(opened) << opened.error().message;
            continue;
        }
        // Calling error() on a result that holds a value is undefined, so the test must stop here
        // if the connection opened.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().step, *c.step);
        EXPECT_EQ(opened.error().proxy_status, c.proxy_status);
        EXPECT_TRUE(opened.error().message.starts_with(c.message_start)) << opened.error().message;
    }
}

// With these values an idle connection to a dead peer is given up after about 30 + 3 × 10 = 60
// seconds. TCP_USER_TIMEOUT is in milliseconds, unlike the others, and sets the same 60 seconds
// for data sent but not acknowledged.
TEST(NetKeepAlive, ProbesAnIdleConnectionAndBoundsUnacknowledgedData) {
    boost::asio::io_context io;
    // Passing the protocol opens the socket at once; options can be set and read back without
    // connecting it.
    boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4());
    net::set_keepalive(socket);
    auto read = [&](int level, int name) {
        // Starts at a value none of the checks expects, so a failed getsockopt cannot pass for a
        // correct setting.
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(read(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(read(IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
}

// The hourly line names the setting only where it would save most of the hour's bytes.
TEST(NetDataUse, TheHourNamesTheKernelConfigurationSettingWhenItDominates) {
    // The braces zero every purpose, so only the two filled in below add to the total. Both
    // directions count: 610,000 and 390,000 bytes make 1,000,000, which puts the threshold at
    // 500,000.
    net::Usage hour{};
    hour[std::size_t(net::Purpose::authentication)] = {600'000, 10'000};
    hour[std::size_t(net::Purpose::rest)] = {200'000, 190'000};  // 1000 kB in all
    struct Case {
        std::uint64_t kernel_config;
        bool always;
        bool named;
    };
    const Case cases[] = {
        {500'001, true, true},
        {500'000, true, false},  // half is not more than half
        {900'000, false, false},  // on_change already
        {0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel_config);
        const std::string note = net::kernel_config_note(hour, c.kernel_config, c.always);
        if (!c.named) {
            EXPECT_EQ(note, "");
            continue;
        }
        // 500,001 bytes are shown in kB with one decimal, hence 500.0. The text can be fixed
        // because only the first row expects a note.
        EXPECT_EQ(note, "; the kernel configuration was 500.0 kB of it: set kernel_config: on_change in "
                        "config/default.yml to send it once per start and when it changes");
    }
}

// The library closes a socket on its own (the peer's close, a time-out) and the number goes to
// another file at once: the meter must neither read that file's counters nor lose its own bytes.
TEST(NetDataUse, AMeterCountsItsOwnSocketAfterTheNumberWentToAnotherFile) {
    if (!velkari::testing::tcp_counters_available()) GTEST_SKIP() << "no TCP byte counters here";
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The totals are shared by the whole process and may already hold bytes from elsewhere, so the
    // checks use the difference from a reading taken before the meter exists.
    auto link = [] { return net::totals()[std::size_t(net::Purpose::link)]; };
    const net::Bytes before = link();

    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // The meter gets only the descriptor number, not the socket object, so closing client later
    // does not tell it anything. Holding it by pointer lets the test end it at a chosen moment.
    auto meter = std::make_unique<net::Meter>(net::Purpose::link, client.native_handle());
    std::string out(1000, 'a'), back(500, 'b'), got(1000, '\0');
    asio::write(client, asio::buffer(out));
    asio::read(server, asio::buffer(got));
    asio::write(server, asio::buffer(back));
    asio::read(client, asio::buffer(got.data(), back.size()));
    server.close();  // the peer closes first
    // Saved before the close, after which client no longer has a descriptor to ask for.
    const int number = client.native_handle();
    client.close();

    tcp::socket other(io);
    other.connect(acceptor.local_endpoint());
    tcp::socket other_server = acceptor.accept();
    // Forces the reuse instead of hoping the kernel hands out the same number. The duplicate
    // belongs to no asio object, so it is closed by hand at the end.
    ASSERT_EQ(::dup2(other.native_handle(), number), number);  // the number is another socket's now
    // 7000 is far from both 1000 and 500, so counters read from the wrong socket cannot land in
    // the accepted ranges.
    std::string more(7000, 'c'), more_got(7000, '\0');
    asio::write(other, asio::buffer(more));
    asio::read(other_server, asio::buffer(more_got));

    // The last acknowledgement may still be on its way.
    net::Bytes open{};
    // Waits about a second at most. Running out is not a failure in itself; the range check that
    // follows reports it.
    for (int i = 0; i < 100; ++i) {
        open = net::since(before, link());
        if (open.sent >= 1000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Each side's end of the stream (FIN) takes one number of the sequence as well.
    auto own_bytes = [](const net::Bytes& b) {
        EXPECT_GE(b.sent, 1000u);
        EXPECT_LE(b.sent, 1001u);
        EXPECT_GE(b.received, 500u);
        EXPECT_LE(b.received, 501u);
    };
    own_bytes(open);
    meter.reset();
    // Checked again once the meter is gone: its bytes must stay in the totals, and adding them a
    // second time on destruction would give about 2000 sent.
    own_bytes(net::since(before, link()));
    ::close(number);
}

}  // namespace
