// The checks of `quorvel-check`, each bounded in time and read-only: it reads the configuration,
// asks the cloud, the engine and the local page, and changes nothing. `device_checks` is their
// table, in the order they are printed; a check gets what it needs of another as arguments, and
// the table says which it waits for.
#pragma once

#include <cstdint>

#include "check/findings.hpp"
#include "check/report.hpp"
#include "check/runner.hpp"
#include "parts/api/authenticate.hpp"
#include "parts/config/agent_config.hpp"

namespace velkari::check {

// The checks in the order they are printed, each with its needs and bound.
std::vector<Check> device_checks(const Settings& settings);

// Every secret the run has met (the agent secret, the link token, the proxy URLs' credentials),
// to keep out of what is printed.
Redactor secrets_of(const Findings& findings);

// configuration.cpp, data_use.cpp
Report check_configuration(const Settings& settings);  // ConfigFindings, whatever the outcome
// What the authentication's kernel configuration costs a day at the online check's period.
Outcome check_data_use(const Settings& settings, const ConfigFindings& config);

// network.cpp: the way to the cloud
awaitable<Outcome> check_name_lookup(Settings settings);
awaitable<Outcome> check_proxy(Settings settings);

// cloud.cpp: the cloud itself
awaitable<Report> check_cloud_tls(Settings settings);  // TlsReport
Outcome cloud_tls_outcome(const Settings& settings, const TlsReport& report);
awaitable<Report> check_authentication(Settings settings, parts::config::AgentConfig identity);  // AuthFindings
awaitable<Outcome> check_clock(Settings settings, AuthFindings auth, TlsReport tls);
awaitable<Outcome> check_command_link(Settings settings, parts::api::ApiSocketCreds creds);

// engine.cpp
awaitable<Report> check_engine(Settings settings);  // EngineFindings
awaitable<Outcome> check_program_logs(Settings settings, EngineFindings engine);

// Blocking (file-system queries, child processes): storage.cpp, cloud_link.cpp
Outcome check_storage(const Settings& settings, const EngineFindings& engine);
Outcome check_cloud_link(const Settings& settings);

// agent.cpp: the agent's own page
awaitable<Outcome> check_agent(Settings settings, std::uint16_t port);

}  // namespace velkari::check
