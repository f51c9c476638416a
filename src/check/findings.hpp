// What the device check works with: its settings, and what one check finds that others build on
// (the configuration's identity, the TLS probe, the authentication's credentials and Date, the
// engine and its program containers). A check's report carries its printed outcome and, for these
// checks, their findings; the runner hands each check a copy of those it has so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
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
    std::optional<parts::config::AgentConfig> identity;  // set when agent_id and agent_secret are
    std::optional<std::string> secret;                   // to keep out of every finding
    std::uint16_t http_port = parts::config::default_http_port;
    // kernel_config as the agent reads it; another value as text (the agent then uses always)
    std::expected<parts::config::KernelConfigSending, std::string> kernel_config =
        parts::config::KernelConfigSending::always;
};

struct AuthFindings {
    std::optional<parts::api::ApiSocketCreds> creds;
    std::string date;  // the answer's Date header, empty when there was no answer or none in it
    std::chrono::system_clock::time_point asked_at, answered_at;
};

struct ProgramContainer {
    std::string name;
    std::string state;
};
struct EngineFindings {
    bool answered = false;
    std::string host;  // the engine's address
    std::vector<ProgramContainer> programs;
    std::string data_root;  // empty when unknown
};

// The findings of the checks that reported in time; a check cut off or not tried leaves its own
// empty, and those that build on it go on without it.
struct Findings {
    std::optional<ConfigFindings> config;
    std::optional<TlsReport> tls;
    std::optional<AuthFindings> auth;
    std::optional<EngineFindings> engine;
};

// What a check found beyond its outcome: nothing, or one of the findings others build on.
using Found = std::variant<std::monostate, ConfigFindings, TlsReport, AuthFindings, EngineFindings>;

// Puts a finding in its place.
void record(Findings& findings, Found found);

struct Report {
    Outcome outcome;
    Found found;
};

}  // namespace velkari::check
