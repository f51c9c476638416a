// The cloud itself: its TLS certificate, the authentication, the clock against the cloud's, and
// the command link.
#include <fmt/format.h>

#include "check/checks.hpp"
#include "check/common.hpp"
#include "check/verdicts.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/link_url.hpp"
#include "parts/system_info/system_info.hpp"
#include "support/fs/read_file.hpp"
#include "support/http/client.hpp"
#include "support/ws/client.hpp"

namespace velkari::check {

namespace {

namespace net = support::net;
namespace proxy = support::proxy;
using SystemClock = std::chrono::system_clock;

// Empty when the handshake yielded no certificate subject, so callers must cope with an empty
// text; cloud_tls_outcome then leaves its parentheses out.
std::string certificate_text(const TlsReport& r) {
    if (r.subject.empty()) return {};
    return fmt::format("certificate for {} issued by {}, valid {} to {}", r.subject, r.issuer, r.not_before,
                       r.not_after);
}

// Turns the API URL into a target, picks the proxy the environment asks for and runs one handshake
// within the check's bound. A URL or proxy setting that cannot be used becomes a report with only
// its error filled in, so the caller has one type to judge and no exception to catch.
awaitable<TlsReport> probe_cloud_tls(Settings s) {
    auto api = net::parse_target(s.api_base_url, net::Schemes::http);
    if (!api) {
        TlsReport r;
        r.error = "the API URL " + s.api_base_url + ": " + api.error();
        co_return r;
    }
    auto via = proxy::select(proxy::from_environment(), api->tls, api->host, api->port);
    if (!via) {
        TlsReport r;
        r.error = via.error();
        co_return r;
    }
    co_return co_await tls_handshake(*api, *via, deadline_of(s));
}

}  // namespace

// ---- cloud TLS -------------------------------------------------------------------------------

awaitable<Report> check_cloud_tls(Settings s) {
    // Settings is taken by value because a coroutine resumes after its caller may have moved on;
    // the copy lives in the coroutine's frame for as long as the probe runs.
    TlsReport report = co_await probe_cloud_tls(s);
    // The outcome is worded from the report before the report is moved into the result; the other
    // way round it would read emptied strings. The report travels along because the clock check
    // needs its refusal and validity dates.
    Outcome outcome = cloud_tls_outcome(s, report);
    co_return Report{std::move(outcome), std::move(report)};
}

// Judges a finished report without touching the network. It goes from a completed session, through
// a failure that was no certificate refusal, to a refused certificate, whose reason picks the
// hint.
Outcome cloud_tls_outcome(const Settings& s, const TlsReport& r) {
    const std::string name = "cloud-tls";
    auto api = net::parse_target(s.api_base_url, net::Schemes::http);
    // A URL that does not parse is shown as configured, so the failure that probe_cloud_tls
    // reported for it still names what was tried.
    const std::string where = api ? net::authority(api->host, api->port) : s.api_base_url;
    if (r.ok) return ok(name, fmt::format("{} with {}: {}, {}", r.protocol, where, r.cipher, certificate_text(r)));
    // No certificate was refused, so the fault lies elsewhere: once TLS had begun, whatever
    // answers at the address is suspect; before that, the way to it is.
    if (r.refusal == TlsReport::Refusal::none)
        return fail(name, fmt::format("no TLS session with {}: {}", where, r.error),
                    r.in_tls ? "check what answers at " + where +
                                   " (a captive portal or an intercepting proxy speaks otherwise)"
                             : network_hint);
    std::string detail = fmt::format("the certificate check of {} failed: {}", where, r.refusal_text);
    if (const auto cert = certificate_text(r); !cert.empty()) detail += " (" + cert + ")";
    std::string hint;
    using R = TlsReport::Refusal;
    // The validity dates are judged by the device's own clock, so both time refusals point at the
    // clock first. Reasons without a case of their own get the general hint, which names the trust
    // store and the answering host.
    switch (r.refusal) {
        case R::not_yet_valid:
        case R::expired: hint = "the device's clock is the likely cause (see clock): " + clock_hint; break;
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
    // The default FactSources name the files to read. The tests run in sequence and the first
    // problem found is the one reported.
    const parts::system_info::FactSources sources;
    auto ostype = support::fs::read_file(sources.ostype);
    if (!ostype) return fmt::format("{} cannot be read (the agent ends with QRV-E10005)", sources.ostype.string());
    std::string type = *ostype;
    // One trailing newline is dropped before the comparison: "Linux\n" becomes "Linux", which
    // would otherwise count as a foreign system.
    if (!type.empty() && type.back() == '\n') type.pop_back();
    if (type != "Linux" && type != "Windows")
        return fmt::format("the operating system is {} (the agent ends with QRV-E10004)", type);
    for (const auto& path : sources.machine_id_files) {
        std::error_code ec;
        // With an error code exists() does not throw; a path that cannot be examined counts as
        // absent and the next one is tried.
        if (!std::filesystem::exists(path, ec)) continue;
        // The first file that exists decides. If it cannot be read that is the problem reported,
        // even when a later file could be; if it can, the later ones are not looked at.
        if (auto id = support::fs::read_file(path); !id)
            return fmt::format("{} cannot be read (the agent ends with QRV-E10006)", path.string());
        return std::nullopt;
    }
    return "neither /var/lib/dbus/machine-id nor /etc/machine-id exists (the agent ends with QRV-E10006)";
}

// A missing header gives an empty string, which check_clock takes as "no time from this answer".
std::string date_of(const support::http::Response& answer) {
    const auto* date = support::http::find_header(answer, "Date");
    return date ? date->value : std::string();
}

}  // namespace

namespace {

// The authentication, filling in what it found as it goes.
awaitable<Outcome> authenticate(const Settings& s, const parts::config::AgentConfig& identity, AuthFindings& f) {
    // Each early return leaves in f what was learnt so far, and check_authentication hands that on
    // whatever the outcome. A refused authentication can therefore still supply the clock check
    // with a Date, while creds are filled in only after a 200 that decodes.
    const std::string name = "authentication";
    if (auto problem = facts_problem())
        co_return fail(name, "not tried: the device facts the agent sends cannot be read: " + *problem,
                       "the agent cannot run on this system as it is; restore the file named");
    // Dereferenced without a test: the identity passed in must hold agent_id as text.
    const std::string agent_id = *identity.find_text("agent_id");
    // The body is built before asked_at and the deadline are taken. Time spent collecting facts
    // thus neither eats into the exchange's bound nor shifts the midpoint that check_clock works
    // out.
    std::string body = co_await parts::api::authentication_body(identity);
    // One bound for the exchange, like every check (the agent allows its own attempts 30 s).
    f.asked_at = SystemClock::now();
    const auto deadline = deadline_of(s);
    support::http::Request request;
    request.method = "POST";
    request.url = s.api_base_url + "/agent/authenticate";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = std::move(body);
    // The request wants a duration, so the deadline is turned back into the time remaining. It is
    // measured on the steady clock, which a correction of the system time does not move.
    request.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto answer = co_await support::http::send(std::move(request));
    f.answered_at = SystemClock::now();
    // No HTTP answer at all: f.date stays empty, which sends check_clock to its own request. Where
    // the cause is TLS or the name lookup, the hint refers to the check that examines that step.
    if (!answer) {
        using Cause = support::http::TransportError::Cause;
        const Cause cause = answer.error().cause;
        co_return fail(name, "no answer from the cloud: " + answer.error().message,
                       cause == Cause::tls      ? "see cloud-tls"
                       : cause == Cause::lookup ? "see name-lookup"
                                                : network_hint);
    }
    // Taken before the status is looked at, so that a 401 or 503 tells the time as well as a 200
    // does.
    f.date = date_of(*answer);
    const unsigned status = answer->status;
    // Only 200 counts as acceptance, and only with credentials that decode, since the command link
    // needs them. Another success code such as 204 ends in the last return below.
    if (status == 200) {
        auto creds = parts::api::decode_authorize_response(answer->body);
        if (!creds)
            co_return fail(name,
                           fmt::format("the cloud accepted agent {} (200) but its answer holds no link "
                                       "credentials: {}",
                                       agent_id, creds.error()),
                           "the cloud answered unlike the agent expects: something else may answer at " +
                               s.api_base_url + "; tell the cloud's operators if it stays");
        // Stored first, because the message then reads the channel from f.creds; the local creds
        // is moved from.
        f.creds = std::move(*creds);
        co_return ok(name,
                     fmt::format("the cloud accepted agent {} (200); link channel {}", agent_id, f.creds->channel));
    }
    // The refusal's own message is quoted when the body decodes; otherwise an excerpt of the body
    // shows what came instead.
    if (status == 401) {
        auto message = parts::api::decode_authorize_error(answer->body);
        co_return fail(name,
                       fmt::format("the cloud refused agent {} (401): {}", agent_id,
                                   message ? *message : "no message (" + body_excerpt(answer->body) + ")"),
                       "check agent_id and agent_secret in " + s.config_path.string() +
                           " against what the cloud shows for this device");
    }
    // Any other status: 503 is put down to the cloud itself, while 404 suggests that a gateway or
    // proxy answered in its place.
    co_return fail(name,
                   fmt::format("the cloud answered {} {} to agent {}: {}", status, answer->reason, agent_id,
                               body_excerpt(answer->body)),
                   status >= 500 ? "the cloud has trouble of its own: try again later, and tell the cloud's "
                                   "operators if it stays"
                                 : "something other than the cloud may answer at " + s.api_base_url +
                                       " (a gateway or proxy); tell the cloud's operators if it stays");
}

}  // namespace

awaitable<Report> check_authentication(Settings s, parts::config::AgentConfig identity) {
    AuthFindings found;
    // authenticate takes references, to s, identity and found. They stay valid because all three
    // live in this coroutine's frame, which is suspended until authenticate ends.
    Outcome outcome = co_await authenticate(s, identity, found);
    co_return Report{std::move(outcome), std::move(found)};
}

// ---- clock -----------------------------------------------------------------------------------

namespace {

// A Date header with the device's own times just before and after the exchange that brought it.
// The source is worded to follow "from" in the clock's messages.
struct DateReading {
    std::string date;
    SystemClock::time_point asked_at, answered_at;
    std::string source;
};

// The fallback when the authentication brought no Date. The certificate's refusal decides how to
// ask: a refusal over time needs the unverified request, anything else goes through the ordinary
// client. An error means that no answer came; an answer without a Date is returned with an empty
// date.
awaitable<std::expected<DateReading, std::string>> date_without_credentials(const Settings& s, const TlsReport& tls) {
    auto api = net::parse_target(s.api_base_url, net::Schemes::http);
    if (!api) co_return std::unexpected(api.error());
    DateReading reading;
    reading.asked_at = SystemClock::now();
    if (tls.certificate_time()) {
        // The certificate cannot be verified by this clock, so the Date is read over a connection
        // that is not verified either; it carries nothing but the host's name.
        auto via = proxy::select(proxy::from_environment(), api->tls, api->host, api->port);
        if (!via) co_return std::unexpected(via.error());
        auto answer = co_await unverified_head(*api, *via, deadline_of(s));
        if (!answer) co_return std::unexpected(answer.error());
        reading.answered_at = SystemClock::now();
        reading.date = answer->date;
        reading.source = "an unverified request without credentials";
        co_return reading;
    }
    // HEAD is enough, as only a header is wanted. The status is not examined: an error page
    // carries a usable Date too.
    support::http::Request request;
    request.method = "HEAD";
    request.url = s.api_base_url + "/";
    request.timeout = s.bound;
    auto answer = co_await support::http::send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().message);
    reading.answered_at = SystemClock::now();
    reading.date = date_of(*answer);
    reading.source = "a request without credentials";
    co_return reading;
}

}  // namespace

// Takes the cloud's time from the authentication or, failing that, from a request of its own, and
// compares it with the device's. The TLS report is weighed in at the end, because a certificate
// refused over its dates is evidence about the clock as well.
awaitable<Outcome> check_clock(Settings s, AuthFindings auth, TlsReport tls) {
    const std::string name = "clock";
    std::optional<DateReading> reading;
    std::string failure;
    // A Date already in hand saves a second request. Its two local times must come from the same
    // exchange, or the midpoint below would mean nothing.
    if (!auth.date.empty()) {
        reading = DateReading{auth.date, auth.asked_at, auth.answered_at, "the cloud's answer to the authentication"};
    } else {
        auto other = co_await date_without_credentials(s, tls);
        if (other) reading = std::move(*other);
        else failure = other.error();
    }
    // Worded once for the returns below. It makes sense only for a refusal over time, so each use
    // stands behind tls.certificate_time().
    const std::string expired =
        tls.refusal == TlsReport::Refusal::not_yet_valid
            ? "the cloud's certificate is not yet valid by this clock (valid from " + tls.not_before + ")"
            : "the cloud's certificate has expired by this clock (valid until " + tls.not_after + ")";
    // Two cases meet here: no answer, explained by failure, and an answer without a Date. Without
    // the cloud's time the check only warns, unless the certificate's dates already speak against
    // the clock.
    if (!reading || reading->date.empty()) {
        const std::string why = reading ? "its answer (" + reading->source + ") has no Date header" : failure;
        if (tls.certificate_time())
            co_return fail(name, fmt::format("cannot read the cloud's time ({}); {}", why, expired),
                           "the device's clock is the likely cause: " + clock_hint);
        co_return warn(name, "not checked: cannot read the cloud's time: " + why, "see cloud-tls and authentication");
    }
    auto cloud_time = parse_http_date(reading->date);
    if (!cloud_time)
        co_return warn(name, fmt::format("not checked: the cloud's Date '{}' is not an HTTP date", reading->date),
                       "something other than the cloud may answer at " + s.api_base_url);
    // The Date is taken while the answer is made: compare it with the middle of the exchange.
    const auto local = reading->asked_at + (reading->answered_at - reading->asked_at) / 2;
    // Positive means that the device is ahead. Asked at 12:00:00 and answered at 12:00:04 gives a
    // local time of 12:00:02; against a Date of 11:59:32 the offset is +30 s. Rounding to whole
    // seconds suits a Date, which has no finer resolution.
    const auto offset = std::chrono::round<std::chrono::seconds>(local - *cloud_time);
    const Status status = clock_status(offset);
    std::string detail;
    if (status == Status::ok)
        detail = fmt::format("within {} of the cloud's time ({}, from {})", duration_text(offset), reading->date,
                             reading->source);
    else
        detail = fmt::format("the device's clock is {} {} the cloud's ({}, from {})", duration_text(offset),
                             offset.count() > 0 ? "ahead of" : "behind", reading->date, reading->source);
    // A certificate refused over time rules out a plain ok. If the clock agrees with the cloud the
    // two findings conflict, hence a warning; if it does not, the clock explains the refusal and
    // the result is a failure, even where clock_status alone would be milder.
    if (tls.certificate_time()) {
        if (status == Status::ok)
            co_return warn(name, detail + "; yet " + expired,
                           "the clock is the likely cause if the cloud's own time is off too; otherwise the cloud's "
                           "certificate has really expired: tell the cloud's operators");
        co_return fail(name, detail + "; " + expired, "the clock is the cause: " + clock_hint);
    }
    if (status == Status::ok) co_return ok(name, detail);
    // Without a certificate problem the verdict of clock_status stands as it is.
    Outcome o{name, status, detail, clock_hint};
    co_return o;
}

// ---- command link ----------------------------------------------------------------------------

awaitable<Outcome> check_command_link(Settings s, parts::api::ApiSocketCreds creds) {
    // Opens the link with the credentials the authentication obtained. The messages name the
    // configured endpoint and the channel, not the URL built from the credentials.
    const std::string name = "command-link";
    auto url = parts::api::link_url(s.mq_endpoint, creds, parts::api::random_segment());
    if (!url)
        co_return fail(name, "cannot build the link's URL: " + url.error(),
                       "rebuild the agent with a valid "
                       "message-queue endpoint");
    support::ws::Options options;
    options.handshake_timeout = s.bound;
    auto connection = co_await support::ws::connect(std::move(*url), std::move(options));
    if (!connection) {
        const auto& why = connection.error();
        // The general hint holds for failures on the way; a 401 or 403 to the upgrade shows that
        // the way is open and replaces it.
        std::string hint = network_hint + "; WebSocket upgrades must pass the proxy";
        // The message queue answered the upgrade with a refusal of the token.
        if (why.http_status == 401 || why.http_status == 403)
            hint = "the message queue refused the token the authentication handed out: try again, and tell the "
                   "cloud's operators if it stays";
        co_return fail(name, fmt::format("the link to {} did not open: {}", s.mq_endpoint, why.message), hint);
    }
    // Dropping the connection closes it; nothing was read or sent on it.
    connection->reset();
    co_return ok(name, fmt::format("opened and closed the link to {} (channel {})", s.mq_endpoint, creds.channel));
}

}  // namespace velkari::check
