#include "check/probe.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "support/net/connect.hpp"
#include "support/tls/tls.hpp"

namespace velkari::check {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = support::net;
using support::async::on_own_strand;
using support::async::use_tuple;
using tcp = asio::ip::tcp;
using boost::system::error_code;

net::Timing timing_of(Deadline deadline) {
    net::Timing timing;
    timing.deadline = deadline;
    return timing;
}

std::string describe(std::string_view step, const error_code& ec, Deadline deadline) {
    return net::describe(step, ec, timing_of(deadline));
}

// Connects the stream to the target, or to the proxy and through its tunnel to the target, the way
// the agent's cloud clients do.
awaitable<std::expected<void, net::OpenError>> open_route(beast::tcp_stream& stream, const net::Target& target,
                                                          const std::optional<support::proxy::Proxy>& via,
                                                          Deadline deadline) {
    const net::Timing timing = timing_of(deadline);
    co_return co_await net::open_tcp(stream, target, via, timing);
}

std::string common_name(X509_NAME* name) {
    if (!name) return {};
    char buffer[256] = {};
    int n = X509_NAME_get_text_by_NID(name, NID_commonName, buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    char* line = X509_NAME_oneline(name, buffer, sizeof buffer);
    return line ? std::string(line) : std::string();
}

std::string time_text(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buffer;
}

void describe_certificate(SSL* ssl, TlsReport& report) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return;
    report.subject = common_name(X509_get_subject_name(cert));
    report.issuer = common_name(X509_get_issuer_name(cert));
    report.not_before = time_text(X509_get0_notBefore(cert));
    report.not_after = time_text(X509_get0_notAfter(cert));
}

TlsReport::Refusal refusal_of(long verdict) {
    using R = TlsReport::Refusal;
    switch (verdict) {
        case X509_V_ERR_CERT_NOT_YET_VALID: return R::not_yet_valid;
        case X509_V_ERR_CERT_HAS_EXPIRED: return R::expired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return R::wrong_host;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return R::untrusted_issuer;
        default: return R::other;
    }
}

awaitable<std::expected<void, net::OpenError>> tunnel_here(support::proxy::Proxy via, net::Target target,
                                                           Deadline deadline) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    std::optional<support::proxy::Proxy> route = std::move(via);
    auto opened = co_await open_route(stream, target, route, deadline);
    error_code ignored;
    stream.socket().close(ignored);
    co_return opened;
}

awaitable<TlsReport> handshake_here(net::Target target, std::optional<support::proxy::Proxy> via, Deadline deadline) {
    TlsReport report;
    auto context = support::tls::client_context();
    beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, *context);
    if (!support::tls::prepare_client(stream.native_handle(), target.host, target.port)) {
        report.error = "TLS: cannot set up host verification";
        report.in_tls = true;
        co_return report;
    }
    auto opened = co_await open_route(stream.next_layer(), target, via, deadline);
    if (!opened) {
        report.error = std::move(opened.error().message);
        co_return report;
    }
    stream.next_layer().expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    SSL* ssl = stream.native_handle();
    describe_certificate(ssl, report);
    if (ec) {
        report.error = describe("TLS handshake", ec, deadline);
        report.in_tls = true;
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            report.refusal = refusal_of(verdict);
            report.refusal_text = X509_verify_cert_error_string(verdict);
        }
        support::tls::forget_session(ssl);
    } else {
        report.ok = true;
        report.protocol = SSL_get_version(ssl);
        report.cipher = SSL_get_cipher_name(ssl);
    }
    error_code ignored;
    stream.next_layer().socket().close(ignored);
    co_return report;
}

asio::ssl::context& unverified_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_verify_mode(asio::ssl::verify_none);
        return c;
    }();
    return context;
}

awaitable<std::expected<HeadAnswer, std::string>> head_here(net::Target target,
                                                            std::optional<support::proxy::Proxy> via,
                                                            Deadline deadline) {
    beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, unverified_context());
    if (!net::is_address(target.host)) SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
    auto opened = co_await open_route(stream.next_layer(), target, via, deadline);
    if (!opened) co_return std::unexpected(std::move(opened.error().message));
    stream.next_layer().expires_at(deadline);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) co_return std::unexpected(describe("TLS handshake", hec, deadline));

    bhttp::request<bhttp::empty_body> request{bhttp::verb::head, "/", 11};
    request.set(bhttp::field::host, net::authority(target.host, target.port));
    request.set(bhttp::field::connection, "close");
    auto [wec, written] = co_await bhttp::async_write(stream, request, use_tuple);
    (void)written;
    if (wec) co_return std::unexpected(describe("send request", wec, deadline));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    auto [rec, read] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)read;
    if (rec) co_return std::unexpected(describe("read answer", rec, deadline));
    HeadAnswer answer{parser.get().result_int(), std::string(parser.get().reason()),
                      std::string(parser.get()[bhttp::field::date])};
    error_code ignored;
    stream.next_layer().socket().close(ignored);
    co_return answer;
}

awaitable<std::expected<LocalAnswer, LocalFailure>> local_here(std::uint16_t port, std::string path,
                                                               Deadline deadline) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [cec] = co_await stream.async_connect(endpoint, use_tuple);
    if (cec == asio::error::connection_refused) co_return std::unexpected(LocalFailure{true, "connection refused"});
    if (cec) co_return std::unexpected(LocalFailure{false, describe("connect", cec, deadline)});

    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, path, 11};
    request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
    request.set(bhttp::field::connection, "close");
    auto [wec, written] = co_await bhttp::async_write(stream, request, use_tuple);
    (void)written;
    if (wec) co_return std::unexpected(LocalFailure{false, describe("send request", wec, deadline)});
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024);
    auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    if (rec) co_return std::unexpected(LocalFailure{false, describe("read answer", rec, deadline)});
    error_code ignored;
    stream.socket().close(ignored);
    co_return LocalAnswer{parser.get().result_int(), std::string(parser.get().reason()),
                          std::move(parser.get().body())};
}

}  // namespace

awaitable<std::expected<std::vector<std::string>, std::string>> resolve(std::string host, std::string port,
                                                                        Deadline deadline) {
    auto results = co_await net::resolve(std::move(host), std::move(port), deadline);
    if (!results) co_return std::unexpected(std::move(results.error()));
    std::vector<std::string> addresses;
    for (const auto& entry : *results) {
        std::string address = entry.endpoint().address().to_string();
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    co_return addresses;
}

awaitable<std::expected<void, net::OpenError>> try_tunnel(support::proxy::Proxy via, net::Target target,
                                                          Deadline deadline) {
    auto work = tunnel_here(std::move(via), std::move(target), deadline);
    co_return co_await on_own_strand(std::move(work));
}

awaitable<TlsReport> tls_handshake(net::Target target, std::optional<support::proxy::Proxy> via, Deadline deadline) {
    auto work = handshake_here(std::move(target), std::move(via), deadline);
    co_return co_await on_own_strand(std::move(work));
}

awaitable<std::expected<HeadAnswer, std::string>> unverified_head(net::Target target,
                                                                  std::optional<support::proxy::Proxy> via,
                                                                  Deadline deadline) {
    auto work = head_here(std::move(target), std::move(via), deadline);
    co_return co_await on_own_strand(std::move(work));
}

awaitable<std::expected<LocalAnswer, LocalFailure>> local_get(std::uint16_t port, std::string path, Deadline deadline) {
    auto work = local_here(port, std::move(path), deadline);
    co_return co_await on_own_strand(std::move(work));
}

}  // namespace velkari::check
