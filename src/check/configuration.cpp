// The configuration check: the agent's configuration file, its identity and port, and who may read
// the secret in it.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "check/checks.hpp"
#include "check/common.hpp"
#include "support/fs/read_file.hpp"

namespace velkari::check {

Report check_configuration(const Settings& s) {
    ConfigFindings f;
    const std::string name = "configuration";
    const std::string path = s.config_path.string();
    auto report = [&f](Outcome outcome) { return Report{std::move(outcome), std::move(f)}; };
    struct stat st {};
    if (::stat(s.config_path.c_str(), &st) != 0)
        return report(fail(name, fmt::format("{} is missing: {}", path, std::strerror(errno)),
                           "run quorvel-check in the agent's working directory (/opt/quorvel), or create " + path +
                               " with agent_id and agent_secret (mode 0600)"));
    auto text = support::fs::read_file(s.config_path);
    if (!text)
        return report(fail(name, fmt::format("{} cannot be read: {}", path, std::strerror(text.error())),
                           "make the file readable by the agent's user (it runs as root in the package)"));
    auto config = parts::config::AgentConfig::from_text(s.config_path, *text);
    if (!config)
        return report(fail(name, path + " is not a YAML mapping of settings (the agent ends with QRV-E10007)",
                           "correct its syntax: one document of `key: value` lines (agent_id, agent_secret, "
                           "device_name, http_port)"));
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
    if (!problems.empty())
        return report(fail(name, path + ": " + join(problems, "; "),
                           "put the agent_id and agent_secret the cloud shows for this device into " + path +
                               " (and http_port, if set, as a number from 1 to 65535)"));
    f.identity = std::move(config);
    const std::string found = fmt::format("{}: agent_id {}, agent_secret set, {}", path, *id, port_text);
    if (st.st_mode & (S_IRGRP | S_IROTH))
        return report(warn(name,
                           fmt::format("{}; the file is readable by {} (mode {:04o}) and holds the secret", found,
                                       (st.st_mode & S_IROTH) ? "everyone" : "its group", st.st_mode & 07777),
                           "chmod 600 " + path));
    return report(ok(name, found));
}

}  // namespace velkari::check
