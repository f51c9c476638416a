// Which proxy serves a URL: the variables, NO_PROXY matching and the proxy URL's parts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/proxy/proxy.hpp"
#include "support/proxy_env.hpp"

namespace proxy = velkari::support::proxy;
using velkari::testing::ProxyEnvironment;

namespace {

TEST(ProxyBypass, FollowsTheNoProxyList) {
    struct Case {
        const char* no_proxy;
        const char* host;
        const char* port;
        bool bypassed;
    };
    const Case cases[] = {
        {"", "cloud.example", "443", false},
        {"*", "cloud.example", "443", true},
        {"other.example, *", "cloud.example", "443", true},
        {"*.example", "cloud.example", "443", false},  // not a pattern: only a lone * is everything
        // Host suffixes, with or without a leading dot, on label boundaries, in any case.
        {"cloud.example", "cloud.example", "443", true},
        {"example", "cloud.example", "443", true},
        {".example", "cloud.example", "443", true},
        {".cloud.example", "cloud.example", "443", true},
        {"EXAMPLE", "Cloud.Example", "443", true},
        {"oud.example", "cloud.example", "443", false},
        {"cloud.example", "example", "443", false},
        {"cloud.example.", "cloud.example", "443", true},
        {"cloud.example", "cloud.example.", "443", true},
        // Lists: commas and white space, empty entries ignored.
        {"a.example,,b.example", "b.example", "443", true},
        {"a.example b.example\tc.example", "c.example", "443", true},
        {" a.example , b.example ", "b.example", "443", true},
        {"a.example,b.example", "c.example", "443", false},
        // Ports.
        {"cloud.example:443", "cloud.example", "443", true},
        {"cloud.example:8443", "cloud.example", "443", false},
        {"127.0.0.1:8080", "127.0.0.1", "8080", true},
        {"127.0.0.1:8080", "127.0.0.1", "80", false},
        {"[::1]:8080", "::1", "8080", true},
        {"[::1]:8080", "::1", "80", false},
        {"[::1]", "::1", "80", true},
        // IP literals and ranges compare as addresses, never as name suffixes.
        {"127.0.0.1", "127.0.0.1", "443", true},
        {"0.0.1", "127.0.0.1", "443", false},
        {"127.0.0.2", "127.0.0.1", "443", false},
        {"127.0.0.0/8", "127.1.2.3", "443", true},
        {"10.0.0.0/8", "127.1.2.3", "443", false},
        {"192.168.1.0/24", "192.168.1.77", "443", true},
        {"192.168.1.0/24", "192.168.2.77", "443", false},
        {"0.0.0.0/0", "8.8.8.8", "443", true},
        {"127.0.0.1/33", "127.0.0.1", "443", false},
        {"::1", "::1", "443", true},
        {"::1", "[::1]", "443", true},
        {"fe80::/10", "fe80::1:2", "443", true},
        {"fe80::/10", "fec0::1", "443", false},
        {"127.0.0.1", "::1", "443", false},
        {"localhost", "127.0.0.1", "443", false},  // names are not resolved
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::bypassed(c.no_proxy, c.host, c.port), c.bypassed)
            << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host << " port " << c.port;
}

TEST(ProxySelect, PicksTheSchemesProxyAndParsesItsUrl) {
    struct Case {
        const char* name;
        proxy::Settings settings;
        bool secure;
        std::optional<proxy::Proxy> expected;
    };
    const proxy::Settings both{"http://secure.proxy:3128", "http://plain.proxy:8080", ""};
    const Case cases[] = {
        {"https uses HTTPS_PROXY", both, true, proxy::Proxy{"secure.proxy", "3128", ""}},
        {"http uses HTTP_PROXY", both, false, proxy::Proxy{"plain.proxy", "8080", ""}},
        {"no proxy for the scheme", {"", "http://plain.proxy:8080", ""}, true, std::nullopt},
        {"no proxy at all", {}, false, std::nullopt},
        {"bypassed", {"http://secure.proxy:3128", "", "cloud.example"}, true, std::nullopt},
        {"scheme left out", {"secure.proxy:3128", "", ""}, true, proxy::Proxy{"secure.proxy", "3128", ""}},
        {"default port", {"http://secure.proxy", "", ""}, true, proxy::Proxy{"secure.proxy", "1080", ""}},
        {"path ignored", {"http://secure.proxy:3128/", "", ""}, true, proxy::Proxy{"secure.proxy", "3128", ""}},
        {"IPv6 proxy", {"http://[::1]:3128", "", ""}, true, proxy::Proxy{"::1", "3128", ""}},
        {"credentials",
         {"http://user:pass@secure.proxy:3128", "", ""},
         true,
         proxy::Proxy{"secure.proxy", "3128", "Basic dXNlcjpwYXNz"}},
        {"credentials are percent-decoded",
         {"http://us%20er:p%40ss%3Aw@secure.proxy:3128", "", ""},
         true,
         proxy::Proxy{"secure.proxy", "3128", "Basic dXMgZXI6cEBzczp3"}},  // "us er:p@ss:w"
        {"user without password",
         {"http://user@secure.proxy:3128", "", ""},
         true,
         proxy::Proxy{"secure.proxy", "3128", "Basic dXNlcjo="}},  // "user:"
    };
    for (const auto& c : cases) {
        auto chosen = proxy::select(c.settings, c.secure, "cloud.example", "443");
        ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error();
        ASSERT_EQ(chosen->has_value(), c.expected.has_value()) << c.name;
        if (!c.expected) continue;
        EXPECT_EQ((*chosen)->host, c.expected->host) << c.name;
        EXPECT_EQ((*chosen)->port, c.expected->port) << c.name;
        EXPECT_EQ((*chosen)->authorization, c.expected->authorization) << c.name;
    }
}

TEST(ProxySelect, RefusesUnusableProxyUrlsWithoutQuotingThem) {
    const char* urls[] = {"https://user:s3cret@secure.proxy:3128", "socks5://user:s3cret@secure.proxy:1080",
                          "http://user:s3cret@:3128", "http://user:s3cret@secure proxy:3128"};
    for (const char* url : urls) {
        auto chosen = proxy::select({url, "", ""}, true, "cloud.example", "443");
        ASSERT_FALSE(chosen.has_value()) << url;
        EXPECT_TRUE(chosen.error().starts_with("HTTPS_PROXY: ")) << chosen.error();
        EXPECT_EQ(chosen.error().find("s3cret"), std::string::npos) << chosen.error();
        EXPECT_EQ(chosen.error().find("user"), std::string::npos) << chosen.error();
    }
    // A bypassed URL is never looked at.
    EXPECT_TRUE(proxy::select({"socks5://p:1", "", "*"}, true, "cloud.example", "443").has_value());
}

TEST(ProxyCredentials, TheUserInformationAndPasswordAsWrittenAndDecoded) {
    struct Case {
        const char* url;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"http://us%65r:p%40ss@proxy.example:3128/", {"us%65r:p%40ss", "user:p@ss", "p%40ss", "p@ss"}},
        {"proxy.example:3128", {}},
        {"http://proxy.example:3128/a@b", {}},  // an @ beyond the authority is not user information
        {"user@proxy.example", {"user", "user"}},
        // A URL the parser refuses still has its credentials found.
        {"http://u:s3cret@secure proxy:3128", {"u:s3cret", "u:s3cret", "s3cret", "s3cret"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::credential_texts(c.url), c.texts) << c.url;
}

TEST(ProxyEnvironmentVariables, LowerCaseWinsAndEmptyCountsAsUnset) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        proxy::Settings expected;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"upper case only",
         {{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}, {"NO_PROXY", "c"}},
         {"http://a:1", "http://b:2", "c"}},
        {"lower case only",
         {{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:2"}, {"no_proxy", "c"}},
         {"http://a:1", "http://b:2", "c"}},
        {"lower case wins",
         {{"HTTPS_PROXY", "http://A:1"},
          {"https_proxy", "http://a:1"},
          {"HTTP_PROXY", "http://B:2"},
          {"http_proxy", "http://b:2"},
          {"NO_PROXY", "C"},
          {"no_proxy", "c"}},
         {"http://a:1", "http://b:2", "c"}},
        {"an empty lower-case value counts as unset",
         {{"HTTPS_PROXY", "http://A:1"}, {"https_proxy", ""}, {"NO_PROXY", "C"}, {"no_proxy", ""}},
         {"http://A:1", "", "C"}},
    };
    for (const auto& c : cases) {
        ProxyEnvironment environment({});
        for (const auto& [name, value] : c.variables) environment.set(name, value);
        auto settings = proxy::from_environment();
        EXPECT_EQ(settings.https_proxy, c.expected.https_proxy) << c.name;
        EXPECT_EQ(settings.http_proxy, c.expected.http_proxy) << c.name;
        EXPECT_EQ(settings.no_proxy, c.expected.no_proxy) << c.name;
    }
}

}  // namespace
