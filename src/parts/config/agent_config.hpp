// A snapshot of the configuration file "config/default.yml", read afresh by every operation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace velkari::parts::config {

inline constexpr std::uint16_t default_http_port = 8523;

// How the authentication carries the kernel configuration (`kernel_config`): in every body, or
// only until the cloud has accepted its current content.
enum class KernelConfigSending { always, on_change };

class AgentConfig {
public:
    // Reads "config/default.yml" relative to the working directory; a missing,
    // unreadable or malformed file ends the process with QRV-E10007.
    static AgentConfig new_();
    // Same, from another path (used by tests).
    static AgentConfig load(const std::filesystem::path& path);
    // The configuration in `content`, the text of the file at `path`; nothing when the text is not
    // a usable configuration (where load ends the process).
    static std::optional<AgentConfig> from_text(const std::filesystem::path& path, std::string_view content);

    // End the process with QRV-E10008 / QRV-E10009 when absent or unusable.
    std::string get_agent_id() const;
    std::string get_agent_secret() const;
    std::optional<std::string> get_device_name() const;
    std::uint16_t get_http_port() const;
    // kernel_config: "always" (also when absent or null) or "on_change"; any other value comes
    // back as text for the caller to report (a scalar quoted, a list or map in YAML's flow form).
    std::expected<KernelConfigSending, std::string> find_kernel_config() const;

    // For callers that report a bad configuration rather than end the process: the text of a key
    // as the getters read it, or nothing when it is absent or unusable; whether the key is there
    // at all; http_port when it is a port from 1 to 65535, nothing otherwise (absent included).
    std::optional<std::string> find_text(const char* key) const;
    bool has_key(const char* key) const;
    std::optional<std::uint16_t> find_http_port() const;

    // Rewrites the file with device_name set; every failure ends the process.
    void set_device_name(const std::string& name) const;

private:
    AgentConfig(std::filesystem::path path, std::shared_ptr<const YAML::Node> tree);
    std::optional<std::string> text(const char* key) const;

    std::filesystem::path path_;
    std::shared_ptr<const YAML::Node> tree_;  // immutable after load, so copies may share it
};

}  // namespace velkari::parts::config
