// The table of the device check: which checks there are, in the order they are printed, what each
// needs of the others, and the secrets the run has met.
#include "check/checks.hpp"
#include "support/proxy/proxy.hpp"

namespace velkari::check {

namespace {

bool has_identity(const Findings& f) { return f.config && f.config->identity; }
bool has_credentials(const Findings& f) { return f.auth && f.auth->creds; }
bool engine_answered(const Findings& f) { return f.engine && f.engine->answered; }

// A check that waits for another's report, whatever it found.
Need after(std::string check) { return Need{std::move(check), nullptr, {}}; }

// What the checks that run without another's findings get in their place: the defaults.
ConfigFindings config_of(const Findings& f) { return f.config.value_or(ConfigFindings{}); }
EngineFindings engine_of(const Findings& f) { return f.engine.value_or(EngineFindings{}); }

Report reported(Outcome outcome) { return Report{std::move(outcome), std::monostate{}}; }

// Wraps an outcome-only check as one that reports; the coroutine keeps its own copies.
awaitable<Report> reporting(awaitable<Outcome> check) { co_return reported(co_await std::move(check)); }

}  // namespace

std::vector<Check> device_checks(const Settings& s) {
    // A little beyond the bound of each network step: a check still without a result by then hangs
    // somewhere its steps' bounds do not reach.
    const std::chrono::steady_clock::duration bound = s.bound + std::chrono::seconds(2);
    using Async = Check::Async;
    using Blocking = Check::Blocking;
    std::vector<Check> table;
    table.push_back({"configuration", {}, bound, Blocking([s](Findings) { return check_configuration(s); })});
    table.push_back({"data-use", {after("configuration")}, bound, Blocking([s](Findings f) {
                         return reported(check_data_use(s, config_of(f)));
                     })});
    table.push_back({"name-lookup", {}, bound, Async([s](Findings) { return reporting(check_name_lookup(s)); })});
    table.push_back({"proxy", {}, bound, Async([s](Findings) { return reporting(check_proxy(s)); })});
    // Printed before the two it builds on: the clock explains what they may find.
    table.push_back({"clock", {after("authentication"), after("cloud-tls")}, bound, Async([s](Findings f) {
                         return reporting(check_clock(s, f.auth.value_or(AuthFindings{}), f.tls.value_or(TlsReport{})));
                     })});
    table.push_back({"cloud-tls", {}, bound, Async([s](Findings) { return check_cloud_tls(s); })});
    table.push_back({"authentication",
                     {{"configuration", has_identity,
                       fail({}, "not tried: the configuration holds no usable agent_id and agent_secret",
                            "correct the configuration first (see configuration)")}},
                     bound,
                     Async([s](Findings f) { return check_authentication(s, *f.config->identity); })});
    table.push_back({"command-link",
                     {{"authentication", has_credentials,
                       warn({}, "not tried: the authentication gave no link credentials", "see authentication")}},
                     bound,
                     Async([s](Findings f) { return reporting(check_command_link(s, *f.auth->creds)); })});
    table.push_back({"engine", {}, bound, Async([s](Findings) { return check_engine(s); })});
    table.push_back({"program-logs",
                     {{"engine", engine_answered, warn({}, "not checked: no engine answers", "see engine")}},
                     bound,
                     Async([s](Findings f) { return reporting(check_program_logs(s, *f.engine)); })});
    table.push_back({"storage", {after("engine")}, bound, Blocking([s](Findings f) {
                         return reported(check_storage(s, engine_of(f)));
                     })});
    table.push_back({"cloud-link", {}, bound, Blocking([s](Findings) { return reported(check_cloud_link(s)); })});
    table.push_back({"agent", {after("configuration")}, bound, Async([s](Findings f) {
                         return reporting(check_agent(s, config_of(f).http_port));
                     })});
    return table;
}

Redactor secrets_of(const Findings& findings) {
    Redactor redactor;
    if (findings.config && findings.config->secret) redactor.add(*findings.config->secret);
    if (findings.auth && findings.auth->creds) redactor.add(findings.auth->creds->token);
    const auto proxies = support::proxy::from_environment();
    for (const auto* url : {&proxies.https_proxy, &proxies.http_proxy})
        for (auto& text : support::proxy::credential_texts(*url)) redactor.add(std::move(text));
    return redactor;
}

}  // namespace velkari::check
