#include "check/checks.hpp"

#include <net/if.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "check/verdicts.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/system_info/command.hpp"
#include "parts/system_info/system_info.hpp"
#include "support/docker/client.hpp"
#include "support/fs/read_file.hpp"
#include "support/http/client.hpp"
#include "support/ws/client.hpp"

namespace velkari::check {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace proxy = support::proxy;
namespace docker = support::docker;
using support::async::use_awaitable;
using SystemClock = std::chrono::system_clock;

Deadline deadline_of(const Settings& s) { return std::chrono::steady_clock::now() + s.bound; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

std::string host_port(const Endpoint& e) {
    const bool v6 = e.host.find(':') != std::string::npos;
    return fmt::format("{}{}{}:{}", v6 ? "[" : "", e.host, v6 ? "]" : "", e.port);
}

bool is_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The cloud's two endpoints, the API first; the message queue is left out where it is the same
// server as the API.
struct CloudEndpoint {
    std::string label;
    Endpoint endpoint;
};
std::expected<std::vector<CloudEndpoint>, std::string> cloud_endpoints(const Settings& s) {
    auto api = endpoint_of(s.api_base_url);
    if (!api) return std::unexpected("the API URL " + s.api_base_url + ": " + api.error());
    auto mq = endpoint_of(s.mq_endpoint);
    if (!mq) return std::unexpected("the message-queue URL " + s.mq_endpoint + ": " + mq.error());
    if (api->host == mq->host && api->port == mq->port && api->secure == mq->secure)
        return std::vector<CloudEndpoint>{{"api and message queue", *api}};
    return std::vector<CloudEndpoint>{{"api", *api}, {"message queue", *mq}};
}

std::string proxy_variable(bool secure) { return secure ? "HTTPS_PROXY" : "HTTP_PROXY"; }

const std::string network_hint =
    "check that the device's network lets it reach the cloud (cable or link, default route, firewall), "
    "and the proxy settings in /etc/default/quorvel-agent";

}  // namespace

// ---- configuration ---------------------------------------------------------------------------

ConfigFindings check_configuration(const Settings& s) {
    ConfigFindings f;
    const std::string name = "configuration";
    const std::string path = s.config_path.string();
    struct stat st {};
    if (::stat(s.config_path.c_str(), &st) != 0) {
        f.outcome = fail(name, fmt::format("{} is missing: {}", path, std::strerror(errno)),
                         "run quorvel-check in the agent's working directory (/opt/quorvel), or create " + path +
                             " with agent_id and agent_secret (mode 0600)");
        return f;
    }
    auto text = support::fs::read_file(s.config_path);
    if (!text) {
        f.outcome = fail(name, fmt::format("{} cannot be read: {}", path, std::strerror(text.error())),
                         "make the file readable by the agent's user (it runs as root in the package)");
        return f;
    }
    auto config = parts::config::AgentConfig::from_text(s.config_path, *text);
    if (!config) {
        f.outcome = fail(name, path + " is not a YAML mapping of settings (the agent ends with QRV-E10007)",
                         "correct its syntax: one document of `key: value` lines (agent_id, agent_secret, "
                         "device_name, http_port)");
        return f;
    }
    f.kernel_config = config->find_kernel_config();
    auto id = config->find_text("agent_id");
    auto secret = config->find_text("agent_secret");
    f.secret = secret;
    std::vector<std::string> problems;
    if (!id) problems.push_back("agent_id is not set (the agent ends with QRV-E10008)");
    if (!secret) problems.push_back("agent_secret is not set (the agent ends with QRV-E10009)");
    std::string port_text;
    if (auto port = config->find_http_port()) {
        f.http_port = *port;
        port_text = fmt::format("http_port {}", *port);
    } else if (config->has_key("http_port")) {
        auto raw = config->find_text("http_port");
        problems.push_back(fmt::format("http_port {} is not a port from 1 to 65535 (the agent uses {})",
                                       raw ? "'" + *raw + "'" : std::string("(not a number)"),
                                       parts::config::default_http_port));
    } else {
        port_text = fmt::format("http_port {} (default)", f.http_port);
    }
    if (!problems.empty()) {
        f.outcome = fail(name, path + ": " + join(problems, "; "),
                         "put the agent_id and agent_secret the cloud shows for this device into " + path +
                             " (and http_port, if set, as a number from 1 to 65535)");
        return f;
    }
    f.identity = std::move(config);
    const std::string found = fmt::format("{}: agent_id {}, agent_secret set, {}", path, *id, port_text);
    if (st.st_mode & (S_IRGRP | S_IROTH)) {
        f.outcome = warn(name,
                         fmt::format("{}; the file is readable by {} (mode {:04o}) and holds the secret", found,
                                     (st.st_mode & S_IROTH) ? "everyone" : "its group", st.st_mode & 07777),
                         "chmod 600 " + path);
        return f;
    }
    f.outcome = ok(name, found);
    return f;
}

// ---- name lookup -----------------------------------------------------------------------------

namespace {

struct Lookup {
    std::string text;
    bool failed = false;
};

awaitable<Lookup> look_up(CloudEndpoint c, proxy::Settings proxies, Deadline deadline) {
    const Endpoint& e = c.endpoint;
    if (is_address(e.host)) co_return Lookup{fmt::format("{} {} (an address)", c.label, e.host), false};
    auto addresses = co_await resolve(e.host, e.port, deadline);
    if (addresses) co_return Lookup{fmt::format("{} {}: {}", c.label, e.host, join(*addresses, ", ")), false};
    auto via = proxy::select(proxies, e.secure, e.host, e.port);
    if (via && *via)
        co_return Lookup{fmt::format("{} {}: not resolved here ({}); the proxy resolves it", c.label, e.host,
                                     addresses.error()),
                         false};
    co_return Lookup{fmt::format("{} {}: {}", c.label, e.host, addresses.error()), true};
}

}  // namespace

namespace {

// Both lookups side by side, so that a stalled resolver does not take the second one's time too.
// On a strand of its own: the group's operations complete on the runtime's threads.
awaitable<std::vector<Lookup>> look_up_both(CloudEndpoint first, CloudEndpoint second, proxy::Settings proxies,
                                            Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, a, e2, b] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(ex, look_up(std::move(first), proxies, deadline), asio::deferred),
                                     asio::co_spawn(ex, look_up(std::move(second), proxies, deadline), asio::deferred))
                                     .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    (void)order;
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    co_return std::vector<Lookup>{std::move(a), std::move(b)};
}

}  // namespace

awaitable<Outcome> check_name_lookup(Settings s) {
    const std::string name = "name-lookup";
    auto endpoints = cloud_endpoints(s);
    if (!endpoints) co_return fail(name, endpoints.error(), "rebuild the agent with valid cloud URLs");
    const auto proxies = proxy::from_environment();
    const Deadline deadline = deadline_of(s);
    std::vector<Lookup> found;
    if (endpoints->size() == 1) {
        found.push_back(co_await look_up((*endpoints)[0], proxies, deadline));
    } else {
        auto both = look_up_both((*endpoints)[0], (*endpoints)[1], proxies, deadline);
        found = co_await support::async::on_own_strand(std::move(both));
    }
    std::vector<std::string> texts;
    bool failed = false;
    for (auto& l : found) {
        texts.push_back(l.text);
        failed = failed || l.failed;
    }
    if (failed)
        co_return fail(name, join(texts, "; "),
                       "check the device's name servers (/etc/resolv.conf, or the DHCP server that hands them out) "
                       "and that they answer");
    co_return ok(name, join(texts, "; "));
}

// ---- proxy -----------------------------------------------------------------------------------

awaitable<Outcome> check_proxy(Settings s) {
    const std::string name = "proxy";
    auto endpoints = cloud_endpoints(s);
    if (!endpoints) co_return fail(name, endpoints.error(), "rebuild the agent with valid cloud URLs");
    const auto proxies = proxy::from_environment();
    const Deadline deadline = deadline_of(s);
    std::vector<std::string> texts;
    std::optional<std::string> hint;
    for (const auto& c : *endpoints) {
        const Endpoint& e = c.endpoint;
        const std::string variable = proxy_variable(e.secure);
        const std::string& value = e.secure ? proxies.https_proxy : proxies.http_proxy;
        auto chosen = proxy::select(proxies, e.secure, e.host, e.port);
        if (!chosen) {
            texts.push_back(fmt::format("{} {}: {}", c.label, host_port(e), chosen.error()));
            hint = "correct " + variable +
                   " (http://[user[:password]@]host[:port]) where the agent's environment is "
                   "set (/etc/default/quorvel-agent)";
            continue;
        }
        if (!*chosen) {
            texts.push_back(fmt::format("{} {}: direct ({})", c.label, host_port(e),
                                        value.empty() ? "no " + variable : std::string("exempt by NO_PROXY")));
            continue;
        }
        const proxy::Proxy& via = **chosen;
        const std::string through =
            fmt::format("{} {}: proxy {}:{} from {}{}", c.label, host_port(e), via.host, via.port, variable,
                        via.authorization.empty() ? "" : " with credentials");
        auto tunnel = co_await try_tunnel(via, e, deadline);
        if (tunnel) {
            texts.push_back(through + ", tunnel opened");
            continue;
        }
        texts.push_back(through + ": " + tunnel.error());
        if (tunnel.error().starts_with("proxy refused the tunnel: 407"))
            hint = "give the proxy's user and password in " + variable +
                   " (http://user:password@host:port, "
                   "percent-encoded)";
        else if (tunnel.error().starts_with("proxy refused the tunnel"))
            hint = fmt::format("have the proxy allow CONNECT to {} (its access rules and allowed ports), or exempt "
                               "the cloud with NO_PROXY if the device may reach it directly",
                               host_port(e));
        else hint = "start the proxy or correct " + variable + "; check that the device reaches the proxy's address";
    }
    if (hint) co_return fail(name, join(texts, "; "), *hint);
    co_return ok(name, join(texts, "; "));
}

// ---- cloud TLS -------------------------------------------------------------------------------

awaitable<TlsReport> probe_cloud_tls(Settings s) {
    auto api = endpoint_of(s.api_base_url);
    if (!api) {
        TlsReport r;
        r.error = "the API URL " + s.api_base_url + ": " + api.error();
        co_return r;
    }
    auto via = proxy::select(proxy::from_environment(), api->secure, api->host, api->port);
    if (!via) {
        TlsReport r;
        r.error = via.error();
        co_return r;
    }
    co_return co_await tls_handshake(*api, *via, deadline_of(s));
}

namespace {

std::string certificate_text(const TlsReport& r) {
    if (r.subject.empty()) return {};
    return fmt::format("certificate for {} issued by {}, valid {} to {}", r.subject, r.issuer, r.not_before,
                       r.not_after);
}

std::string clock_hint() {
    return "set the device's clock: turn on time synchronisation (timedatectl set-ntp true) and check that the "
           "device reaches its time server (systemd-timesyncd or chrony, UDP port 123)";
}

}  // namespace

Outcome cloud_tls_outcome(const Settings& s, const TlsReport& r) {
    const std::string name = "cloud-tls";
    auto api = endpoint_of(s.api_base_url);
    const std::string where = api ? host_port(*api) : s.api_base_url;
    if (r.ok) return ok(name, fmt::format("{} with {}: {}, {}", r.protocol, where, r.cipher, certificate_text(r)));
    if (r.refusal == TlsReport::Refusal::none)
        return fail(name, fmt::format("no TLS session with {}: {}", where, r.error),
                    r.error.starts_with("TLS") ? "check what answers at " + where +
                                                     " (a captive portal or an intercepting proxy speaks otherwise)"
                                               : network_hint);
    std::string detail = fmt::format("the certificate check of {} failed: {}", where, r.refusal_text);
    if (const auto cert = certificate_text(r); !cert.empty()) detail += " (" + cert + ")";
    std::string hint;
    using R = TlsReport::Refusal;
    switch (r.refusal) {
        case R::not_yet_valid:
        case R::expired: hint = "the device's clock is the likely cause (see clock): " + clock_hint(); break;
        case R::wrong_host:
            hint = "the certificate is not the cloud's: something between the device and the cloud answers in its "
                   "place (a captive portal, an intercepting proxy)";
            break;
        case R::untrusted_issuer:
            hint = "the device does not trust the certificate's issuer: install or update ca-certificates; a proxy "
                   "that intercepts TLS needs its own CA in the device's trust store";
            break;
        default: hint = "check the device's trust store (ca-certificates) and what answers at " + where;
    }
    return fail(name, detail, hint);
}

// ---- authentication --------------------------------------------------------------------------

namespace {

// What would end the agent while it collects the facts of an authentication, found without ending
// this program; nothing when the facts can be read.
std::optional<std::string> facts_problem() {
    const parts::system_info::FactSources sources;
    auto ostype = support::fs::read_file(sources.ostype);
    if (!ostype) return fmt::format("{} cannot be read (the agent ends with QRV-E10005)", sources.ostype.string());
    std::string type = *ostype;
    if (!type.empty() && type.back() == '\n') type.pop_back();
    if (type != "Linux" && type != "Windows")
        return fmt::format("the operating system is {} (the agent ends with QRV-E10004)", type);
    for (const auto& path : sources.machine_id_files) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        if (auto id = support::fs::read_file(path); !id)
            return fmt::format("{} cannot be read (the agent ends with QRV-E10006)", path.string());
        return std::nullopt;
    }
    return "neither /var/lib/dbus/machine-id nor /etc/machine-id exists (the agent ends with QRV-E10006)";
}

std::string header_of(const support::http::Response& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return h.value;
    return {};
}

std::string body_excerpt(std::string_view body) {
    std::string text = one_line(body);
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text.empty() ? "an empty body" : "'" + text + "'";
}

}  // namespace

awaitable<AuthFindings> check_authentication(Settings s, std::optional<parts::config::AgentConfig> identity) {
    AuthFindings f;
    const std::string name = "authentication";
    if (!identity) {
        f.outcome = fail(name, "not tried: the configuration holds no usable agent_id and agent_secret",
                         "correct the configuration first (see configuration)");
        co_return f;
    }
    if (auto problem = facts_problem()) {
        f.outcome = fail(name, "not tried: the device facts the agent sends cannot be read: " + *problem,
                         "the agent cannot run on this system as it is; restore the file named");
        co_return f;
    }
    const std::string agent_id = *identity->find_text("agent_id");
    std::string body = co_await parts::api::authentication_body(*identity);
    // One bound for the exchange, like every check (the agent allows its own attempts 30 s).
    f.asked_at = SystemClock::now();
    const auto deadline = deadline_of(s);
    support::http::Request request;
    request.method = "POST";
    request.url = s.api_base_url + "/agent/authenticate";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = std::move(body);
    request.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto answer = co_await support::http::send(std::move(request));
    f.answered_at = SystemClock::now();
    if (!answer) {
        const std::string& why = answer.error().message;
        f.outcome = fail(name, "no answer from the cloud: " + why,
                         why.starts_with("TLS")       ? "see cloud-tls"
                         : why.starts_with("resolve") ? "see name-lookup"
                                                      : network_hint);
        co_return f;
    }
    f.date = header_of(*answer, "Date");
    const unsigned status = answer->status;
    if (status == 200) {
        auto creds = parts::api::decode_authorize_response(answer->body);
        if (!creds) {
            f.outcome = fail(name,
                             fmt::format("the cloud accepted agent {} (200) but its answer holds no link "
                                         "credentials: {}",
                                         agent_id, creds.error()),
                             "the cloud answered unlike the agent expects: something else may answer at " +
                                 s.api_base_url + "; tell the cloud's operators if it stays");
            co_return f;
        }
        f.creds = std::move(*creds);
        f.outcome =
            ok(name, fmt::format("the cloud accepted agent {} (200); link channel {}", agent_id, f.creds->channel));
        co_return f;
    }
    if (status == 401) {
        auto message = parts::api::decode_authorize_error(answer->body);
        f.outcome = fail(name,
                         fmt::format("the cloud refused agent {} (401): {}", agent_id,
                                     message ? *message : "no message (" + body_excerpt(answer->body) + ")"),
                         "check agent_id and agent_secret in " + s.config_path.string() +
                             " against what the cloud shows for this device");
        co_return f;
    }
    f.outcome = fail(name,
                     fmt::format("the cloud answered {} {} to agent {}: {}", status, answer->reason, agent_id,
                                 body_excerpt(answer->body)),
                     status >= 500 ? "the cloud has trouble of its own: try again later, and tell the cloud's "
                                     "operators if it stays"
                                   : "something other than the cloud may answer at " + s.api_base_url +
                                         " (a gateway or proxy); tell the cloud's operators if it stays");
    co_return f;
}

// ---- clock -----------------------------------------------------------------------------------

namespace {

struct DateReading {
    std::string date;
    SystemClock::time_point asked_at, answered_at;
    std::string source;
};

awaitable<std::expected<DateReading, std::string>> date_without_credentials(const Settings& s, const TlsReport& tls) {
    auto api = endpoint_of(s.api_base_url);
    if (!api) co_return std::unexpected(api.error());
    DateReading reading;
    reading.asked_at = SystemClock::now();
    if (tls.certificate_time()) {
        // The certificate cannot be verified by this clock, so the Date is read over a connection
        // that is not verified either; it carries nothing but the host's name.
        auto via = proxy::select(proxy::from_environment(), api->secure, api->host, api->port);
        if (!via) co_return std::unexpected(via.error());
        auto answer = co_await unverified_head(*api, *via, deadline_of(s));
        if (!answer) co_return std::unexpected(answer.error());
        reading.answered_at = SystemClock::now();
        reading.date = answer->date;
        reading.source = "an unverified request without credentials";
        co_return reading;
    }
    support::http::Request request;
    request.method = "HEAD";
    request.url = s.api_base_url + "/";
    request.timeout = s.bound;
    auto answer = co_await support::http::send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().message);
    reading.answered_at = SystemClock::now();
    reading.date = header_of(*answer, "Date");
    reading.source = "a request without credentials";
    co_return reading;
}

}  // namespace

awaitable<Outcome> check_clock(Settings s, AuthFindings auth, TlsReport tls) {
    const std::string name = "clock";
    std::optional<DateReading> reading;
    std::string failure;
    if (!auth.date.empty()) {
        reading = DateReading{auth.date, auth.asked_at, auth.answered_at, "the cloud's answer to the authentication"};
    } else {
        auto other = co_await date_without_credentials(s, tls);
        if (other) reading = std::move(*other);
        else failure = other.error();
    }
    const std::string expired =
        tls.refusal == TlsReport::Refusal::not_yet_valid
            ? "the cloud's certificate is not yet valid by this clock (valid from " + tls.not_before + ")"
            : "the cloud's certificate has expired by this clock (valid until " + tls.not_after + ")";
    if (!reading || reading->date.empty()) {
        const std::string why = reading ? "its answer (" + reading->source + ") has no Date header" : failure;
        if (tls.certificate_time())
            co_return fail(name, fmt::format("cannot read the cloud's time ({}); {}", why, expired),
                           "the device's clock is the likely cause: " + clock_hint());
        co_return warn(name, "not checked: cannot read the cloud's time: " + why, "see cloud-tls and authentication");
    }
    auto cloud_time = parse_http_date(reading->date);
    if (!cloud_time)
        co_return warn(name, fmt::format("not checked: the cloud's Date '{}' is not an HTTP date", reading->date),
                       "something other than the cloud may answer at " + s.api_base_url);
    // The Date is taken while the answer is made: compare it with the middle of the exchange.
    const auto local = reading->asked_at + (reading->answered_at - reading->asked_at) / 2;
    const auto offset = std::chrono::round<std::chrono::seconds>(local - *cloud_time);
    const Status status = clock_status(offset);
    std::string detail;
    if (status == Status::ok)
        detail = fmt::format("within {} of the cloud's time ({}, from {})", duration_text(offset), reading->date,
                             reading->source);
    else
        detail = fmt::format("the device's clock is {} {} the cloud's ({}, from {})", duration_text(offset),
                             offset.count() > 0 ? "ahead of" : "behind", reading->date, reading->source);
    if (tls.certificate_time()) {
        if (status == Status::ok)
            co_return warn(name, detail + "; yet " + expired,
                           "the clock is the likely cause if the cloud's own time is off too; otherwise the cloud's "
                           "certificate has really expired: tell the cloud's operators");
        co_return fail(name, detail + "; " + expired, "the clock is the cause: " + clock_hint());
    }
    if (status == Status::ok) co_return ok(name, detail);
    Outcome o{name, status, detail, clock_hint()};
    co_return o;
}

// ---- command link ----------------------------------------------------------------------------

awaitable<Outcome> check_command_link(Settings s, std::optional<parts::api::ApiSocketCreds> creds) {
    const std::string name = "command-link";
    if (!creds) co_return warn(name, "not tried: the authentication gave no link credentials", "see authentication");
    auto url = parts::cc::link_url(s.mq_endpoint, *creds, parts::cc::random_segment());
    if (!url)
        co_return fail(name, "cannot build the link's URL: " + url.error(),
                       "rebuild the agent with a valid "
                       "message-queue endpoint");
    support::ws::Options options;
    options.handshake_timeout = s.bound;
    auto connection = co_await support::ws::connect(std::move(*url), std::move(options));
    if (!connection) {
        const std::string& why = connection.error();
        std::string hint = network_hint + "; WebSocket upgrades must pass the proxy";
        if (why.find("HTTP error: 401") != std::string::npos || why.find("HTTP error: 403") != std::string::npos)
            hint = "the message queue refused the token the authentication handed out: try again, and tell the "
                   "cloud's operators if it stays";
        co_return fail(name, fmt::format("the link to {} did not open: {}", s.mq_endpoint, why), hint);
    }
    // Dropping the connection closes it; nothing was read or sent on it.
    connection->reset();
    co_return ok(name, fmt::format("opened and closed the link to {} (channel {})", s.mq_endpoint, creds->channel));
}

// ---- engine ----------------------------------------------------------------------------------

namespace {

const std::string engine_hint =
    "start the container engine (systemctl start docker), or point DOCKER_HOST at its socket where the agent's "
    "environment is set (/etc/default/quorvel-agent)";

bool is_program(const docker::ContainerSummary& c) {
    return c.labels && c.labels->contains("qrv.app.isVisible") && c.names && !c.names->empty();
}

std::string container_name(const docker::ContainerSummary& c) {
    std::string n = c.names->front();
    while (!n.empty() && n.front() == '/') n.erase(0, 1);
    return n;
}

}  // namespace

awaitable<EngineFindings> check_engine(Settings s) {
    EngineFindings f;
    const std::string name = "engine";
    f.host = docker::local_host(std::getenv("DOCKER_HOST"));
    auto client = docker::Client::connect_unix(f.host, s.bound);
    if (!client) {
        f.outcome = fail(name, docker::to_string(client.error()), engine_hint);
        co_return f;
    }
    auto version = co_await client->version();
    if (!version) {
        f.outcome = fail(name, fmt::format("no engine answers at {}: {}", f.host, docker::to_string(version.error())),
                         engine_hint);
        co_return f;
    }
    f.answered = true;
    auto info = co_await client->info();
    if (info) f.data_root = info->docker_root_dir;
    docker::ListOptions every;  // a named local: g++ 12 miscompiles braced temporaries in a co_await
    every.all = true;
    auto listed = co_await client->list_containers(std::move(every));
    const std::string about =
        fmt::format("engine {} at {}, API {} (the agent speaks {})", version->version, f.host, version->api_version,
                    client->negotiated_version().value_or(std::string(docker::api_version)));
    if (!listed) {
        f.outcome =
            fail(name, about + "; the container list failed: " + docker::to_string(listed.error()), engine_hint);
        co_return f;
    }
    std::vector<std::string> states;
    std::vector<std::string> troubled;
    for (const auto& c : *listed) {
        if (!is_program(c)) continue;
        ProgramContainer p{container_name(c), c.state.value_or("unknown")};
        states.push_back(p.name + " " + p.state);
        if (p.state == "restarting" || p.state == "dead") troubled.push_back(p.name);
        f.programs.push_back(std::move(p));
    }
    const std::string detail =
        about + (states.empty() ? "; no program containers" : "; program containers: " + join(states, ", "));
    if (!troubled.empty()) {
        f.outcome = warn(name, detail,
                         fmt::format("look at why {} keep{} failing: docker logs {}", join(troubled, ", "),
                                     troubled.size() == 1 ? "s" : "", troubled.front()));
        co_return f;
    }
    f.outcome = ok(name, detail);
    co_return f;
}

// ---- program logs ----------------------------------------------------------------------------

awaitable<Outcome> check_program_logs(Settings s, EngineFindings engine) {
    const std::string name = "program-logs";
    if (!engine.answered) co_return warn(name, "not checked: no engine answers", "see engine");
    if (engine.programs.empty()) co_return ok(name, "no program containers");
    auto client = docker::Client::connect_unix(engine.host, s.bound);
    if (!client) co_return warn(name, "not checked: " + docker::to_string(client.error()), "see engine");
    std::vector<std::string> unbounded, bounded, unknown;
    for (const auto& p : engine.programs) {
        auto inspected = co_await client->inspect_container(p.name);
        if (!inspected) {
            unknown.push_back(p.name + " (" + docker::to_string(inspected.error()) + ")");
            continue;
        }
        boost::system::error_code ec;
        json::value root = json::parse(inspected->json, ec);
        std::string driver;
        std::map<std::string, std::string> options;
        const json::object* host = nullptr;
        if (!ec && root.is_object())
            if (const auto* h = root.get_object().if_contains("HostConfig"); h && h->is_object())
                host = &h->get_object();
        if (const auto* log = host ? host->if_contains("LogConfig") : nullptr; log && log->is_object()) {
            if (const auto* type = log->get_object().if_contains("Type"); type && type->is_string())
                driver = type->get_string();
            if (const auto* config = log->get_object().if_contains("Config"); config && config->is_object())
                for (const auto& [key, value] : config->get_object())
                    if (value.is_string()) options.emplace(key, value.get_string());
        }
        if (driver.empty()) {
            unknown.push_back(p.name + " (no log configuration in its inspection)");
            continue;
        }
        if (log_unbounded(driver, options)) {
            unbounded.push_back(fmt::format("{} ({} without max-size)", p.name, driver));
        } else {
            auto size = options.find("max-size");
            bounded.push_back(size == options.end()
                                  ? fmt::format("{} ({})", p.name, driver)
                                  : fmt::format("{} ({}, max-size {})", p.name, driver, size->second));
        }
    }
    std::vector<std::string> parts;
    if (!unbounded.empty()) parts.push_back("logs without bound: " + join(unbounded, ", "));
    if (!unknown.empty()) parts.push_back("not known: " + join(unknown, ", "));
    if (!bounded.empty()) parts.push_back("bounded: " + join(bounded, ", "));
    if (!unbounded.empty())
        co_return warn(name, join(parts, "; "),
                       "give the engine a default limit, \"log-opts\": {\"max-size\": \"10m\", \"max-file\": \"3\"} in "
                       "/etc/docker/daemon.json, restart the engine and deploy those programs again (a container "
                       "keeps the log settings it was created with)");
    if (!unknown.empty()) co_return warn(name, join(parts, "; "), "see engine; docker inspect shows the log settings");
    co_return ok(name, join(parts, "; "));
}

// ---- storage ---------------------------------------------------------------------------------

namespace {

// The path itself, or its nearest ancestor that exists (the programs' folder appears with the
// first deployment).
std::filesystem::path existing(std::filesystem::path path) {
    std::error_code ec;
    while (!path.empty() && !std::filesystem::exists(path, ec) && path != path.root_path()) path = path.parent_path();
    return path;
}

}  // namespace

Outcome check_storage(const Settings& s, const EngineFindings& engine) {
    const std::string name = "storage";
    struct Place {
        std::string label;
        std::filesystem::path path;
    };
    std::vector<Place> places;
    const auto programs = existing(s.programs_dir);
    places.push_back({programs == s.programs_dir ? "programs' folder " + programs.string()
                                                 : fmt::format("programs' folder {} (not there yet; measured {})",
                                                               s.programs_dir.string(), programs.string()),
                      programs});
    std::string notes;
    if (!engine.data_root.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(engine.data_root, ec))
            places.push_back({"engine's data root " + engine.data_root, engine.data_root});
        else notes = "; the engine's data root " + engine.data_root + " is not visible here";
    } else {
        notes = "; the engine's data root is not known (no engine answers)";
    }

    struct Measured {
        std::vector<std::string> labels;
        std::string path;
        Room room;
        std::string error;
    };
    std::vector<Measured> systems;
    std::map<dev_t, std::size_t> by_device;
    for (const auto& place : places) {
        struct stat st {};
        struct statvfs vfs {};
        if (::stat(place.path.c_str(), &st) != 0 || ::statvfs(place.path.c_str(), &vfs) != 0) {
            systems.push_back({{place.label}, place.path.string(), {}, std::strerror(errno)});
            continue;
        }
        if (auto known = by_device.find(st.st_dev); known != by_device.end()) {
            systems[known->second].labels.push_back(place.label);
            continue;
        }
        by_device.emplace(st.st_dev, systems.size());
        const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        Room room{vfs.f_bavail * unit, vfs.f_blocks * unit, vfs.f_favail, vfs.f_files};
        systems.push_back({{place.label}, place.path.string(), room, {}});
    }

    Status status = Status::ok;
    std::vector<std::string> texts;
    std::vector<std::string> short_of;
    for (const auto& m : systems) {
        const std::string label = join(m.labels, " and ");
        if (!m.error.empty()) {
            texts.push_back(fmt::format("{}: cannot be measured: {}", label, m.error));
            status = worst(status, Status::warn);
            continue;
        }
        std::string text =
            fmt::format("{}: {} free of {} ({} %)", label, size_text(m.room.free_bytes), size_text(m.room.total_bytes),
                        m.room.total_bytes ? m.room.free_bytes * 100 / m.room.total_bytes : 0);
        if (m.room.total_inodes)
            text += fmt::format(", {} of {} inodes free ({} %)", m.room.free_inodes, m.room.total_inodes,
                                m.room.free_inodes * 100 / m.room.total_inodes);
        texts.push_back(std::move(text));
        const Status here = worst(space_status(m.room), inode_status(m.room));
        if (here != Status::ok) short_of.push_back(m.path);
        status = worst(status, here);
    }
    const std::string detail = join(texts, "; ") + notes;
    if (status == Status::ok) return ok(name, detail);
    const std::string hint = fmt::format(
        "make room on {}: remove unused images and containers (docker system prune), old files, or grow the file "
        "system; deployments and logs fail when it is full",
        short_of.empty() ? std::string("it") : join(short_of, " and "));
    return Outcome{name, status, detail, hint};
}

// ---- cloud link ------------------------------------------------------------------------------

namespace {

// The program's path as the shell would find it; the agent's service also has the system folders.
std::optional<std::string> find_program(const std::string& program) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string first_line(std::string_view text) {
    auto end = text.find('\n');
    return one_line(text.substr(0, end));
}

}  // namespace

Outcome check_cloud_link(const Settings& s) {
    const std::string name = "cloud-link";
    const std::string& iface = s.interface_name;
    const std::string drop_in = "/etc/sudoers.d/quorvel-agent";
    std::vector<std::string> texts;

    auto wg_quick = find_program("wg-quick");
    auto sudo = find_program("sudo");
    if (!wg_quick) return fail(name, "wg-quick is not installed", "install wireguard-tools");
    if (!sudo) return fail(name, "sudo is not installed (the agent runs wg-quick through it)", "install sudo");
    texts.push_back("wg-quick at " + *wg_quick);
    std::error_code ec;
    const bool rule_file = std::filesystem::exists(drop_in, ec);
    if (::geteuid() == 0) {
        texts.push_back(rule_file ? "sudo rule " + drop_in + " present" : "no sudo rule (root needs none)");
    } else {
        auto allowed = parts::system_info::run_command({*sudo, "-n", "-l", *wg_quick, "up", iface}, true);
        if (!allowed || !allowed->succeeded())
            return fail(name,
                        fmt::format("this user may not run '{} up {}' through sudo without a password{}", *wg_quick,
                                    iface, rule_file ? "" : " (" + drop_in + " is missing)"),
                        "add the agent's user to the group quorvel (the package's " + drop_in +
                            " allows it wg-quick up and down " + iface + ")");
        texts.push_back("sudo rule allows wg-quick up " + iface);
    }

    const std::string sys = "/sys/class/net/" + iface;
    if (!std::filesystem::exists(sys, ec))
        return warn(name, join(texts, ", ") + "; interface " + iface + " is absent",
                    "the agent brings " + iface +
                        " up when the cloud hands it the cloud-link configuration (when it "
                        "comes online and on the cloud's request): see 'Wireguard' in its log (journalctl -u "
                        "quorvel-agent)");
    auto flags = support::fs::read_file(sys + "/flags");
    const bool up = flags && (std::strtoul(flags->c_str(), nullptr, 16) & IFF_UP);
    if (!up)
        return warn(name, join(texts, ", ") + "; interface " + iface + " is down",
                    "the agent's next cloud-link refresh brings it up (restart the agent to have one now): see "
                    "'Wireguard' in its log");
    texts.push_back("interface " + iface + " up");

    auto wg = find_program("wg");
    if (!wg)
        return warn(name, join(texts, ", ") + "; wg is missing, so the handshake is not known",
                    "install wireguard-tools");
    auto shown = parts::system_info::run_command({*wg, "show", iface, "latest-handshakes"}, true);
    if (!shown || !shown->succeeded())
        return warn(name,
                    join(texts, ", ") +
                        "; the latest handshake is not known: " + (shown ? first_line(shown->err) : shown.error()),
                    "run quorvel-check as root to read the interface's handshakes");
    long long latest = 0;
    int peers = 0;
    std::istringstream lines(shown->out);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        ++peers;
        latest = std::max(latest, std::atoll(line.c_str() + tab + 1));
    }
    if (peers == 0)
        return warn(name, join(texts, ", ") + "; it has no peer",
                    "the cloud-link configuration lists no relay: ask the cloud for a refresh or restart the agent");
    if (latest == 0)
        return warn(name, join(texts, ", ") + "; no handshake with the cloud's relay yet",
                    "check that the firewall lets WireGuard's UDP traffic out to the Endpoint of /etc/wireguard/" +
                        iface + ".conf");
    const auto age = std::chrono::seconds(
        std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count() - latest);
    const std::string handshake = "latest handshake " + duration_text(age) + " ago";
    if (age > std::chrono::minutes(3))
        return warn(name, join(texts, ", ") + ", " + handshake,
                    "the relay has not answered for a while: check that the firewall lets WireGuard's UDP traffic "
                    "out to the Endpoint of /etc/wireguard/" +
                        iface + ".conf, and the clock (see clock)");
    texts.push_back(handshake);
    return ok(name, join(texts, ", "));
}

// ---- agent -----------------------------------------------------------------------------------

awaitable<Outcome> check_agent(Settings s, std::uint16_t port) {
    const std::string name = "agent";
    auto answer = co_await local_get(port, "/state", deadline_of(s));
    const std::string other_hint = fmt::format(
        "stop what holds port {} (ss -ltnp 'sport = :{}' names it), or give the agent another http_port in {}", port,
        port, s.config_path.string());
    if (!answer) {
        if (answer.error().refused)
            co_return warn(name, fmt::format("no agent answers on port {} (nothing listens there)", port),
                           "start the agent (systemctl start quorvel-agent); journalctl -u quorvel-agent tells why "
                           "it stopped");
        co_return fail(name,
                       fmt::format("something holds port {} but gave no answer to GET /state: {}", port,
                                   answer.error().message),
                       other_hint);
    }
    std::string state;
    if (answer->status == 200) {
        boost::system::error_code ec;
        json::value body = json::parse(answer->body, ec);
        const json::object* o = ec ? nullptr : body.if_object();
        const json::value* v = o && o->size() == 1 ? o->if_contains("state") : nullptr;
        if (v && v->is_string()) state = v->get_string();
    }
    if (state == "online") co_return ok(name, fmt::format("an agent answers on port {}: online", port));
    if (state == "offline")
        co_return warn(name,
                       fmt::format("an agent answers on port {}: offline (it has no answer from the cloud)", port),
                       "see the checks above, and the agent's log (journalctl -u quorvel-agent)");
    co_return fail(name,
                   fmt::format("port {} is held by something else: it answered {} {} to GET /state with {}", port,
                               answer->status, answer->reason, body_excerpt(answer->body)),
                   other_hint);
}

}  // namespace velkari::check
