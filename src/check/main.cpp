// quorvel-check: checks the device for the Quorvel Agent and prints one finding per check.
// The checks run side by side where they do not depend on each other; each one's network steps
// are bounded, and a check that still has no result a little after its bound is reported as
// failed, so the run ends in well under a minute whatever is down.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/checks.hpp"
#include "support/log/log.hpp"
#include "support/proxy/proxy.hpp"

namespace {

namespace asio = boost::asio;
using namespace velkari::check;
using Clock = std::chrono::steady_clock;

constexpr std::string_view usage_text =
    "Usage: quorvel-check [--json]\n"
    "\n"
    "Checks this device for the Quorvel Agent. Run it in the agent's working directory\n"
    "(/opt/quorvel), with the agent's environment (HTTPS_PROXY, NO_PROXY, DOCKER_HOST). It prints one\n"
    "line per check: ok, warn or fail, the check's name, what it found and, where something is to be\n"
    "done, what. It changes nothing on the device.\n"
    "\n"
    "  --json      the findings as a JSON array of objects with check, status, detail and hint\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 when no check failed, 1 when one did, 2 for a usage error.\n";

// A check's result when it has none in time, or ended with an error (a bug).
Outcome missing(const std::string& check, std::string detail) {
    return fail(check, std::move(detail), "run quorvel-check again; if it stays, report it with this line");
}

// Waits for a check's result until `limit`; the fallback stands in when it has none by then.
template <class T, class Fallback>
T take(std::future<T>& result, Clock::time_point limit, const std::string& check, Fallback fallback) {
    if (result.wait_until(limit) != std::future_status::ready)
        return fallback(missing(check, "no result in time (it was cut off)"));
    try {
        return result.get();
    } catch (const std::exception& e) {
        return fallback(missing(check, std::string("ended with an error: ") + e.what()));
    }
}

Outcome as_is(Outcome o) { return o; }

// Runs a blocking check on a thread of its own, which is left behind if it never ends.
template <class F>
auto on_thread(F work) -> std::future<decltype(work())> {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The user information of a proxy URL, as written and decoded, and its password alone.
void add_proxy_secrets(Redactor& redactor, const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return;
    const std::string userinfo = authority.substr(0, at);
    redactor.add(userinfo);
    redactor.add(percent_decoded(userinfo));
    if (const auto colon = userinfo.find(':'); colon != std::string::npos) {
        redactor.add(userinfo.substr(colon + 1));
        redactor.add(percent_decoded(userinfo.substr(colon + 1)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool json_output = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            json_output = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << usage_text;
            return 0;
        } else {
            std::cerr << "quorvel-check: unknown argument '" << arg << "'\n\n" << usage_text;
            return 2;
        }
    }
    // The support code's own records are not findings: only errors reach standard error.
    velkari::log::init(velkari::log::Level::error);

    const Settings settings;
    const auto slack = settings.bound + std::chrono::seconds(2);
    Redactor redactor;
    const auto proxies = velkari::support::proxy::from_environment();
    add_proxy_secrets(redactor, proxies.https_proxy);
    add_proxy_secrets(redactor, proxies.http_proxy);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
    auto start = [&io](auto work) { return asio::co_spawn(io, std::move(work), asio::use_future); };

    ConfigFindings config = check_configuration(settings);
    if (config.secret) redactor.add(*config.secret);

    // Everything that needs no other finding starts at once.
    const auto first_wave = Clock::now() + slack;
    auto lookup = start(check_name_lookup(settings));
    auto proxy = start(check_proxy(settings));
    auto tls = start(probe_cloud_tls(settings));
    auto auth = start(check_authentication(settings, config.identity));
    auto engine = start(check_engine(settings));
    auto agent = start(check_agent(settings, config.http_port));
    auto cloud_link = on_thread([&settings] { return check_cloud_link(settings); });

    AuthFindings auth_found = take(auth, first_wave, "authentication", [](Outcome o) {
        AuthFindings f;
        f.outcome = std::move(o);
        return f;
    });
    if (auth_found.creds) redactor.add(auth_found.creds->token);
    auto link = start(check_command_link(settings, auth_found.creds));
    const auto link_limit = Clock::now() + slack;

    std::optional<Outcome> tls_cut;
    TlsReport tls_found = take(tls, first_wave, "cloud-tls", [&tls_cut](Outcome o) {
        tls_cut = o;
        TlsReport r;
        r.error = o.detail;
        return r;
    });
    auto clock = start(check_clock(settings, auth_found, tls_found));
    const auto clock_limit = Clock::now() + slack;

    EngineFindings engine_found = take(engine, first_wave, "engine", [](Outcome o) {
        EngineFindings f;
        f.outcome = std::move(o);
        return f;
    });
    auto program_logs = start(check_program_logs(settings, engine_found));
    auto storage = on_thread([&settings, engine_found] { return check_storage(settings, engine_found); });
    const auto engine_limit = Clock::now() + slack;

    std::vector<Outcome> outcomes;
    outcomes.push_back(config.outcome);
    outcomes.push_back(check_data_use(settings, config));
    outcomes.push_back(take(lookup, first_wave, "name-lookup", as_is));
    outcomes.push_back(take(proxy, first_wave, "proxy", as_is));
    outcomes.push_back(take(clock, clock_limit, "clock", as_is));
    outcomes.push_back(tls_cut ? *tls_cut : cloud_tls_outcome(settings, tls_found));
    outcomes.push_back(auth_found.outcome);
    outcomes.push_back(take(link, link_limit, "command-link", as_is));
    outcomes.push_back(engine_found.outcome);
    outcomes.push_back(take(program_logs, engine_limit, "program-logs", as_is));
    outcomes.push_back(take(storage, engine_limit, "storage", as_is));
    outcomes.push_back(take(cloud_link, first_wave, "cloud-link", as_is));
    outcomes.push_back(take(agent, first_wave, "agent", as_is));

    const std::string text = json_output ? render_json(outcomes, redactor) : render_text(outcomes, redactor);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // Threads of a check that was cut off may still wait on the network: end without joining them.
    std::_Exit(exit_status(outcomes));
}
