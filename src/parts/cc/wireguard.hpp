// The cloud link: the WireGuard interface `quorvel0` whose configuration the cloud owns.
//
// A refresh reports the routing table, fetches the configuration, rewrites the interface's file,
// restarts the interface with `wg-quick`, enables IPv4 forwarding and, when the interface came up,
// tells the cloud its relays are in place. Refreshes run one at a time: a trigger that arrives while
// one runs waits for it. Nothing of the configuration file's content reaches the log.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "parts/system_info/command.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// Starts a child process and waits for it without holding a worker thread.
using CommandRunner = std::function<support::async::awaitable<std::expected<system_info::CommandOutput, std::string>>(
    std::vector<std::string>)>;

// Where a refresh acts. The defaults are the running agent's; tests substitute their own cloud,
// file, pause, clock and command runner.
struct CloudLinkSettings {
    api::ApiSettings api;
    std::string interface_name = "quorvel0";
    std::filesystem::path config_file = "/etc/wireguard/quorvel0.conf";
    std::chrono::steady_clock::duration pause = std::chrono::seconds(5);  // between stopping and writing
    CommandRunner run = system_info::run_command_async;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The secret values of a WireGuard configuration (`PrivateKey`, `PresharedKey`), as the file holds
// them and as `wg` echoes them (white space removed). Redacted from every captured tool output.
class Secrets {
public:
    void add_from_config(std::string_view config);
    // `text` with every secret replaced by "[redacted]".
    std::string redact(std::string text) const;
    bool empty() const { return values_.empty(); }

private:
    std::vector<std::string> values_;
};

// The detail of a QRV-E10012/13 line from a tool's standard error: invalid UTF-8 replaced, secrets
// redacted, trailing line breaks dropped, inner ones (and the blank lines between them) joined
// with "; ", so that the record stays one line.
std::string tool_error_detail(std::string_view stderr_bytes, const Secrets& secrets);

// Whether a local time of day (in the process's time zone, `TZ` honoured) lies in the quiet window
// 05:00:00 to 05:02:59, when refreshes are skipped.
bool in_quiet_window(std::chrono::system_clock::time_point now);

// Writes `bytes` to a temporary file beside `path` with mode 0600 and renames it over `path`, so a
// reader never meets a partial file and a replaced file never keeps a wider mode. Blocking.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The configuration text of a `CloudLinkGetWireguardConfigResponse` body, or why the body is not
// one. The reason never quotes the body.
std::expected<std::string, std::string> decode_wireguard_config_response(std::string_view body);

// One complete refresh.
support::async::awaitable<void> get_latest_wireguard_config();
support::async::awaitable<void> get_latest_wireguard_config(CloudLinkSettings settings);

// Handler of "wireguard:let-latest-config": starts a refresh as a task of its own and returns at once.
support::async::awaitable<void> handle_request_to_get_latest_wireguard_config();

// Installs a Base64-encoded configuration and restarts the interface; true when the file was
// written and the interface came up. Callers outside a refresh should hold no refresh running.
support::async::awaitable<bool> update_wireguard_config(std::string config);
support::async::awaitable<bool> update_wireguard_config(const CloudLinkSettings& settings, std::string config);

// The three system steps. `secrets` are redacted from the tools' captured output.
support::async::awaitable<bool> bring_down_wireguard_interface(const CloudLinkSettings& settings, std::string name,
                                                               const Secrets& secrets);
support::async::awaitable<bool> bring_up_wireguard_interface(const CloudLinkSettings& settings, std::string name,
                                                             const Secrets& secrets);
support::async::awaitable<void> enable_packet_forwarding(const CloudLinkSettings& settings);

// The cloud requests of a refresh. The push logs its own outcome and never stops a refresh; the
// fetch yields the Base64 configuration text, or nothing after logging why.
support::async::awaitable<void> api_req_push_local_state_to_cloud(const api::AgentApi& agent_api,
                                                                  std::string local_state_json);
support::async::awaitable<std::optional<std::string>> api_req_get_wireguard_config(const api::AgentApi& agent_api);

}  // namespace velkari::parts::cc
