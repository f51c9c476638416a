// The checks of `quorvel-check`, each bounded in time and read-only: it reads the configuration,
// asks the cloud, the engine and the local page, and changes nothing. Checks that need another's
// findings take them as arguments; main.cpp runs them side by side and prints them in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "check/probe.hpp"
#include "check/report.hpp"
#include "parts/api/authenticate.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/constants/constants.hpp"

namespace velkari::check {

struct Settings {
    std::filesystem::path config_path = std::string(parts::constants::config_path);
    std::string api_base_url = build::api_base_url;
    std::string mq_endpoint = build::mq_endpoint;
    std::filesystem::path programs_dir = std::string(parts::constants::programs_dir);
    std::filesystem::path boot_dir = "/boot";  // where the running kernel's configuration file is
    std::string interface_name = "quorvel0";
    // Every network step of a check ends by then.
    std::chrono::milliseconds bound{std::chrono::seconds(10)};
};

struct ConfigFindings {
    Outcome outcome;
    std::optional<parts::config::AgentConfig> identity;  // set when agent_id and agent_secret are
    std::optional<std::string> secret;                   // to keep out of every finding
    std::uint16_t http_port = parts::config::default_http_port;
    // kernel_config as the agent reads it; another value as text (the agent then uses always)
    std::expected<parts::config::KernelConfigSending, std::string> kernel_config =
        parts::config::KernelConfigSending::always;
};
ConfigFindings check_configuration(const Settings& settings);

// What the authentication's kernel configuration costs a day at the online check's period.
Outcome check_data_use(const Settings& settings, const ConfigFindings& config);

awaitable<Outcome> check_name_lookup(Settings settings);
awaitable<Outcome> check_proxy(Settings settings);

awaitable<TlsReport> probe_cloud_tls(Settings settings);
Outcome cloud_tls_outcome(const Settings& settings, const TlsReport& report);

struct AuthFindings {
    Outcome outcome;
    std::optional<parts::api::ApiSocketCreds> creds;
    std::string date;  // the answer's Date header, empty when there was no answer or none in it
    std::chrono::system_clock::time_point asked_at, answered_at;
};
awaitable<AuthFindings> check_authentication(Settings settings, std::optional<parts::config::AgentConfig> identity);

awaitable<Outcome> check_clock(Settings settings, AuthFindings auth, TlsReport tls);
awaitable<Outcome> check_command_link(Settings settings, std::optional<parts::api::ApiSocketCreds> creds);

struct ProgramContainer {
    std::string name;
    std::string state;
};
struct EngineFindings {
    Outcome outcome;
    bool answered = false;
    std::string host;  // the engine's address
    std::vector<ProgramContainer> programs;
    std::string data_root;  // empty when unknown
};
awaitable<EngineFindings> check_engine(Settings settings);
awaitable<Outcome> check_program_logs(Settings settings, EngineFindings engine);

// Blocking (file-system queries, child processes): main.cpp runs them on threads of their own.
Outcome check_storage(const Settings& settings, const EngineFindings& engine);
Outcome check_cloud_link(const Settings& settings);

awaitable<Outcome> check_agent(Settings settings, std::uint16_t port);

}  // namespace velkari::check
