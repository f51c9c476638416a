// The WebSocket client through a real forward proxy (tinyproxy on loopback).
#include <gtest/gtest.h>

#include "support/async/asio.hpp"
#include "support/proxy_env.hpp"
#include "support/run_coroutine.hpp"
#include "support/ws/client.hpp"
#include "support/ws_test_server.hpp"

using namespace std::chrono_literals;
using velkari::support::async::awaitable;
using velkari::testing::ProxyEnvironment;
using velkari::testing::Tinyproxy;
using velkari::testing::WsTestServer;
namespace ws = velkari::support::ws;

namespace {

using velkari::testing::run;

const std::pair<std::string, std::string> credentials{"qrvuser", "s3cretpw"};
// Has to stay below credentials: objects at namespace scope in one file are initialised in the
// order they are defined.
const std::string userinfo = credentials.first + ":" + credentials.second;

// Opens a connection and sends one text message on it; the error text when either fails.
std::expected<void, std::string> open_and_send(const std::string& url) {
    // The captured url lives in the lambda object, not in the coroutine. run() holds that object
    // as its parameter until the coroutine is done, so the reference stays valid.
    return run([url]() -> awaitable<std::expected<void, std::string>> {
        auto options = ws::Options{};
        options.handshake_timeout = 20s;
        auto connection = co_await ws::connect(url, std::move(options));
        if (!connection) co_return std::unexpected(connection.error().message);
        auto sent = co_await (*connection)->send_text("hello");
        if (!sent) co_return std::unexpected(sent.error());
        co_return std::expected<void, std::string>{};
    });
}

// Runs once over TLS and once plain through the same proxy, and checks both ends: what the server
// received and what the proxy logged.
TEST(WsProxy, TunnelsToTheServerWithTheOpeningRequestUnchanged) {
    Tinyproxy proxy({credentials, false});
    for (auto tls : {WsTestServer::Tls::localhost, WsTestServer::Tls::none}) {
        WsTestServer server(tls);
        const std::string url = server.url("/mq/agent-1?token=t0ken", "localhost");
        // The URL scheme decides which variable counts: HTTP_PROXY for ws and HTTPS_PROXY for wss.
        ProxyEnvironment env(
            {{tls == WsTestServer::Tls::none ? "HTTP_PROXY" : "HTTPS_PROXY", proxy.url(userinfo).c_str()}});
        auto result = open_and_send(url);
        ASSERT_TRUE(result.has_value()) << result.error();
        // A finished send does not mean the server has read the message yet, so wait for it before
        // looking.
        ASSERT_TRUE(server.wait_until([&] { return server.connection(0).texts.size() == 1; }));
        EXPECT_EQ(server.connection(0).texts[0], "hello");
        const auto head = server.connection(0).request;
        // Headers meant for the proxy, its credentials among them, must end there and not travel
        // on to the server.
        EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
        EXPECT_TRUE(head.starts_with("GET /mq/agent-1?token=t0ken HTTP/1.1\r\nHost: localhost:" +
                                     std::to_string(server.port()) + "\r\nUpgrade: websocket\r\n"))
            << head;
        // A direct connection would pass the checks above too; only the proxy's own record proves
        // that the tunnel was used.
        const auto tunnels = proxy.tunnels();
        const std::string tunnel = "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1";
        EXPECT_TRUE(std::ranges::find(tunnels, tunnel) != tunnels.end());
    }
}

TEST(WsProxy, RefusalsAndNoProxyMatches) {
    // This proxy turns down every tunnel asked of it below, so a connection that opens while it is
    // configured must have gone around it. The no_proxy cases rest on that.
    Tinyproxy refusing({std::nullopt, true});
    Tinyproxy authenticating({credentials, false});
    WsTestServer server(WsTestServer::Tls::localhost);
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string proxy_url;
        std::string no_proxy;
        std::string error;  // the error's start; empty when the connection opens
    };
    // Missing credentials give 407 and wrong ones 401. An exemption with a port covers that port
    // alone: "localhost:1" does not match the server's port, so the proxy is asked and answers
    // 403.
    const Case cases[] = {
        {"CONNECT not allowed", refusing.url(), "", "proxy refused the tunnel: 403 "},
        {"no credentials", authenticating.url(), "", "proxy refused the tunnel: 407 Proxy Authentication Required"},
        {"wrong password", authenticating.url(credentials.first + ":not" + credentials.second), "",
         "proxy refused the tunnel: 401 "},
        {"good credentials", authenticating.url(userinfo), "", ""},
        {"exempt by name", refusing.url(), "example.com,localhost", ""},
        {"exempt by name and port", refusing.url(), "localhost:" + port, ""},
        {"exempt everything", refusing.url(), "*", ""},
        {"another port", refusing.url(), "localhost:1", "proxy refused the tunnel: 403 "},
        {"another host", refusing.url(), "cloud.example", "proxy refused the tunnel: 403 "},
        {"proxy not listening", "http://127.0.0.1:1", "", "connect to proxy: "},
    };
    for (const auto& c : cases) {
        // Lower-case names here, upper-case ones in the other tests, so both spellings are
        // exercised.
        ProxyEnvironment env({{"https_proxy", c.proxy_url.c_str()}, {"no_proxy", c.no_proxy.c_str()}});
        auto result = open_and_send(server.url("/mq?token=t0ken", "localhost"));
        if (c.error.empty()) {
            // The message after << is evaluated only when the check fails, which is when error()
            // exists.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
        // The wrong password is "not" followed by the right one, so this single search catches
        // either of them in an error text.
        EXPECT_EQ(result.error().find(credentials.second), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find("t0ken"), std::string::npos) << result.error();
    }
}

TEST(WsProxy, TheServersCertificateIsStillChecked) {
    Tinyproxy proxy({std::nullopt, false});
    WsTestServer server(WsTestServer::Tls::other_name);
    ProxyEnvironment env({{"HTTPS_PROXY", proxy.url().c_str()}});
    // The URL says localhost while the certificate is for another name. An error from the TLS
    // stage shows that the tunnel had opened and that the check then ran against the server's
    // name.
    auto result = open_and_send(server.url("/mq", "localhost"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("TLS handshake")) << result.error();
}

TEST(WsProxy, TheHandshakeTimeOutCoversTheProxy) {
    // The stalling server plays the proxy here: it accepts the connection and then stays silent.
    WsTestServer silent(WsTestServer::Tls::none, WsTestServer::Behaviour::stall);  // never answers CONNECT
    ProxyEnvironment env({{"HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(silent.port())).c_str()}});
    auto result = run([]() -> awaitable<std::expected<void, std::string>> {
        auto options = ws::Options{};
        options.handshake_timeout = 300ms;
        // Nothing has to listen on this port, because the target would only be contacted by a
        // proxy that answers.
        auto connection = co_await ws::connect("wss://localhost:8443/mq", std::move(options));
        if (!connection) co_return std::unexpected(connection.error().message);
        co_return std::expected<void, std::string>{};
    });
    ASSERT_FALSE(result.has_value());
    // The prefix names the stage that ran out of time, so a time-out in a later handshake would
    // not pass.
    EXPECT_EQ(result.error(), "proxy tunnel: timed out");
}

}  // namespace
