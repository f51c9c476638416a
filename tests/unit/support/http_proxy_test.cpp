// The HTTP client through a real forward proxy (tinyproxy on loopback) and through a scripted one.
#include <gtest/gtest.h>

#include "support/http/client.hpp"
#include "support/proxy_env.hpp"
#include "support/raw_server.hpp"

namespace http = velkari::support::http;
using velkari::testing::awaitable;
using velkari::testing::ProxyEnvironment;
using velkari::testing::RawConnection;
using velkari::testing::RawServer;
using velkari::testing::run;
using velkari::testing::Tinyproxy;
using namespace std::chrono_literals;

namespace {

const std::pair<std::string, std::string> credentials{"qrvuser", "s3cretpw"};

std::string ok_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

RawServer::Script replying(std::string bytes) {
    return [bytes](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.write(bytes);
    };
}

std::string url_of(const RawServer& server, bool tls, const std::string& rest = "/v1/x?token=t0ken") {
    return std::string(tls ? "https://localhost:" : "http://localhost:") + std::to_string(server.port()) + rest;
}

http::Result<http::Response> get(const std::string& url, std::vector<http::Header> headers = {}) {
    return run(http::send(http::Request{"GET", url, std::move(headers), std::nullopt, 20s}));
}

// Secrets that must never show in an error text: the proxy password and the URL's query.
void expect_no_secrets(const std::string& text) {
    EXPECT_EQ(text.find(credentials.second), std::string::npos) << text;
    EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
}

TEST(HttpProxy, TunnelsToTheOriginWithTheRequestUnchanged) {
    Tinyproxy proxy({credentials, false});
    const std::string userinfo = credentials.first + ":" + credentials.second;
    for (bool tls : {true, false}) {
        RawServer origin({tls, "server"}, replying(ok_answer("hello")));
        ProxyEnvironment env({{tls ? "https_proxy" : "http_proxy", proxy.url(userinfo).c_str()}});
        auto answer = get(url_of(origin, tls), {{"Agent-Id", "a1"}});
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer->body, "hello");
        // The proxy's credentials went to the proxy only; the origin saw exactly the request.
        ASSERT_EQ(origin.requests().size(), 1u);
        EXPECT_EQ(origin.requests()[0], "GET /v1/x?token=t0ken HTTP/1.1\r\nHost: localhost:" +
                                            std::to_string(origin.port()) + "\r\nAgent-Id: a1\r\n\r\n");
        const std::string tunnel = "CONNECT localhost:" + std::to_string(origin.port()) + " HTTP/1.1";
        const auto tunnels = proxy.tunnels();
        EXPECT_TRUE(std::ranges::find(tunnels, tunnel) != tunnels.end()) << (tls ? "https" : "http");
    }
}

TEST(HttpProxy, ARefusedTunnelIsAClearErrorWithoutSecrets) {
    struct Case {
        const char* name;
        Tinyproxy::Options proxy;
        std::string userinfo;
        std::string error;
    };
    const Case cases[] = {
        {"CONNECT not allowed", {std::nullopt, true}, "", "proxy refused the tunnel: 403 "},
        {"no credentials", {credentials, false}, "", "proxy refused the tunnel: 407 Proxy Authentication Required"},
        {"wrong password",
         {credentials, false},
         credentials.first + ":wrong" + credentials.second,
         "proxy refused the tunnel: 401 "},
    };
    RawServer origin({true, "server"}, replying(ok_answer("hello")));
    for (const auto& c : cases) {
        Tinyproxy proxy(c.proxy);
        ProxyEnvironment env({{"HTTPS_PROXY", proxy.url(c.userinfo).c_str()}});
        auto answer = get(url_of(origin, true));
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_TRUE(answer.error().message.starts_with(c.error)) << c.name << ": " << answer.error().message;
        expect_no_secrets(answer.error().message);
    }
    EXPECT_EQ(origin.connections(), 0);
}

TEST(HttpProxy, NoProxyEntriesDecideWhatGoesDirect) {
    Tinyproxy refusing({std::nullopt, true});
    RawServer origin({true, "server"}, replying(ok_answer("direct")));
    const std::string port = std::to_string(origin.port());
    struct Case {
        std::string no_proxy;
        bool direct;
    };
    const Case cases[] = {
        {"localhost", true},       {".localhost", true}, {"*", true}, {"other.example, localhost:" + port, true},
        {"localhost:1", false},    {"127.0.0.1", false},  // the URL names localhost; names are not resolved
        {"host.localhost", false}, {"", false},
    };
    for (const auto& c : cases) {
        ProxyEnvironment env({{"HTTPS_PROXY", refusing.url().c_str()}, {"no_proxy", c.no_proxy.c_str()}});
        auto answer = get(url_of(origin, true));
        EXPECT_EQ(answer.has_value(), c.direct) << "NO_PROXY=" << c.no_proxy;
        if (!c.direct && !answer) {
            EXPECT_TRUE(answer.error().message.starts_with("proxy refused the tunnel: 403")) << answer.error().message;
        }
    }
}

TEST(HttpProxy, EachSchemeUsesItsOwnVariable) {
    Tinyproxy refusing({std::nullopt, true});
    RawServer origin({false, "server"}, replying(ok_answer("plain")));
    RawServer secure_origin({true, "server"}, replying(ok_answer("secure")));
    {
        ProxyEnvironment env({{"HTTPS_PROXY", refusing.url().c_str()}});
        EXPECT_TRUE(get(url_of(origin, false)).has_value());
        EXPECT_FALSE(get(url_of(secure_origin, true)).has_value());
    }
    {
        ProxyEnvironment env({{"HTTP_PROXY", refusing.url().c_str()}});
        EXPECT_FALSE(get(url_of(origin, false)).has_value());
        EXPECT_TRUE(get(url_of(secure_origin, true)).has_value());
    }
}

TEST(HttpProxy, TheOriginsCertificateIsStillChecked) {
    Tinyproxy proxy({std::nullopt, false});
    RawServer wrong_name({true, "other"}, replying(ok_answer("hello")));  // other.example, not localhost
    ProxyEnvironment env({{"HTTPS_PROXY", proxy.url().c_str()}});
    auto answer = get(url_of(wrong_name, true));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message.starts_with("TLS handshake")) << answer.error().message;
    // The client can give up before the server has read its alert.
    for (int i = 0; i < 500 && wrong_name.handshakes_failed() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(wrong_name.handshakes_failed(), 1);
}

TEST(HttpProxy, SendsOneConnectRequestWithDecodedCredentials) {
    // A scripted proxy records the tunnel request exactly and refuses it.
    RawServer fake_proxy(replying("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                                  "Content-Length: 0\r\n\r\n"));
    const std::string proxy_url = "http://us%20er:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(fake_proxy.port());
    ProxyEnvironment env({{"HTTPS_PROXY", proxy_url.c_str()}});
    struct Case {
        std::string url;
        std::string authority;
    };
    const Case cases[] = {
        {"https://localhost:8443/a?token=t0ken", "localhost:8443"},
        {"https://127.0.0.1/a", "127.0.0.1:443"},
        {"https://[::1]:9/a", "[::1]:9"},
    };
    for (const auto& c : cases) {
        auto answer = get(c.url, {{"Agent-Secret", "agent-s3cret"}});
        ASSERT_FALSE(answer.has_value()) << c.url;
        EXPECT_EQ(answer.error().message, "proxy refused the tunnel: 407 Proxy Authentication Required");
        // "us er:p@ss:w0rd"
        EXPECT_EQ(fake_proxy.requests().back(), "CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority +
                                                    "\r\nProxy-Authorization: Basic dXMgZXI6cEBzczp3MHJk\r\n\r\n");
    }
}

TEST(HttpProxy, TheTimeOutCoversTheProxy) {
    // Accepts the tunnel request and never answers it.
    RawServer silent([](RawConnection& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.stall();
    });
    ProxyEnvironment env({{"HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(silent.port())).c_str()}});
    auto answer = run(http::send(http::Request{"GET", "https://localhost:8443/", {}, std::nullopt, 300ms}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "proxy tunnel: timed out");
}

TEST(HttpProxy, DownloadRedirectTargetsChooseTheirOwnRoute) {
    Tinyproxy proxy({credentials, false});
    Tinyproxy refusing({std::nullopt, true});
    RawServer bundle({true, "server"}, replying(ok_answer("PK-bundle")));
    const std::string target = url_of(bundle, true, "/bundle.zip");
    // The first hop is exempt; the redirect target must go through the proxy.
    RawServer redirector({true, "server"},
                         replying("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"));
    const std::string start = "https://127.0.0.1:" + std::to_string(redirector.port()) + "/start";
    const std::string userinfo = credentials.first + ":" + credentials.second;
    {
        ProxyEnvironment env({{"HTTPS_PROXY", refusing.url().c_str()}, {"NO_PROXY", "127.0.0.1"}});
        auto answer = run(http::download(start, http::DownloadOptions{}));
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().message.starts_with("proxy refused the tunnel: 403")) << answer.error().message;
        EXPECT_EQ(bundle.connections(), 0);
    }
    {
        ProxyEnvironment env({{"HTTPS_PROXY", proxy.url(userinfo).c_str()}, {"NO_PROXY", "127.0.0.1"}});
        auto answer = run(http::download(start, http::DownloadOptions{}));
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer->body, "PK-bundle");
        EXPECT_EQ(proxy.tunnels(),
                  std::vector<std::string>{"CONNECT localhost:" + std::to_string(bundle.port()) + " HTTP/1.1"});
    }
}

}  // namespace
