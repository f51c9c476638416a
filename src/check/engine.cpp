// The container engine: whether it answers, the program containers it runs, and whether their logs
// are bounded.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "check/checks.hpp"
#include "check/common.hpp"
#include "check/verdicts.hpp"
#include "support/docker/client.hpp"

namespace velkari::check {

namespace {

namespace json = boost::json;
namespace docker = support::docker;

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

// Asks the engine, filling in what it found as it goes.
awaitable<Outcome> examine_engine(const Settings& s, EngineFindings& f) {
    const std::string name = "engine";
    f.host = docker::local_host(std::getenv("DOCKER_HOST"));
    auto client = docker::Client::connect_unix(f.host, s.bound);
    if (!client) co_return fail(name, docker::to_string(client.error()), engine_hint);
    auto version = co_await client->version();
    if (!version)
        co_return fail(name, fmt::format("no engine answers at {}: {}", f.host, docker::to_string(version.error())),
                       engine_hint);
    f.answered = true;
    auto info = co_await client->info();
    if (info) f.data_root = info->docker_root_dir;
    docker::ListOptions every;  // a named local: g++ 12 miscompiles braced temporaries in a co_await
    every.all = true;
    auto listed = co_await client->list_containers(std::move(every));
    const std::string about =
        fmt::format("engine {} at {}, API {} (the agent speaks {})", version->version, f.host, version->api_version,
                    client->negotiated_version().value_or(std::string(docker::api_version)));
    if (!listed)
        co_return fail(name, about + "; the container list failed: " + docker::to_string(listed.error()), engine_hint);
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
    if (!troubled.empty())
        co_return warn(name, detail,
                       fmt::format("look at why {} keep{} failing: docker logs {}", join(troubled, ", "),
                                   troubled.size() == 1 ? "s" : "", troubled.front()));
    co_return ok(name, detail);
}

}  // namespace

awaitable<Report> check_engine(Settings s) {
    EngineFindings found;
    Outcome outcome = co_await examine_engine(s, found);
    co_return Report{std::move(outcome), std::move(found)};
}

// ---- program logs ----------------------------------------------------------------------------

awaitable<Outcome> check_program_logs(Settings s, EngineFindings engine) {
    const std::string name = "program-logs";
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

}  // namespace velkari::check
