// The cloud REST API client of the authenticated calls: a configuration snapshot and an HTTP client.
// Every operation builds its own AgentApi, so edited credentials apply from the next operation on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/constants/constants.hpp"
#include "support/async/asio.hpp"
#include "support/http/client.hpp"

namespace velkari::parts::api {

using support::async::awaitable;
namespace http = support::http;

// Which configuration file holds the agent's identity and where the cloud API is. The defaults are
// the running agent's; tests point them at their own file and server.
struct ApiSettings {
    std::filesystem::path config_path = std::string(constants::config_path);
    std::string base_url = velkari::build::api_base_url;
};

struct DeviceProgram {
    std::string id;
    std::string name;
    bool hard_realtime = false;  // `hardRealtime`
};

class AgentApi {
public:
    // Reads the configuration file now (an unloadable file ends the process with QRV-E10007).
    static AgentApi new_(const ApiSettings& settings = {});
    AgentApi(config::AgentConfig config, std::string base_url);

    const config::AgentConfig& config() const { return config_; }
    const std::string& base_url() const { return base_url_; }

    // POST /agent/authenticate: Content-Type and Accept only, 30 seconds for the whole request.
    awaitable<http::Result<http::Response>> authorize(std::string body) const;

    // A request of the authenticated kind: Content-Type, Accept, Agent-Id, Agent-Secret in that
    // order, id and secret read from the snapshot now (a missing key ends the process). No time-out.
    // Without a body nothing follows the headers; an empty body is sent as Content-Length: 0.
    awaitable<http::Result<http::Response>> request(std::string method, std::string path,
                                                    std::optional<std::string> body) const;
    awaitable<http::Result<http::Response>> get(std::string path) const;
    awaitable<http::Result<http::Response>> post(std::string path, std::string body) const;

    // GET /agent/authenticated/programs; nothing on any failure, each logged at error level.
    awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs() const;

    // POST /agent/authenticated/relays/notify-associated-relay-changes-are-completed with an empty body.
    awaitable<void> notify_relay_changes_completed() const;

private:
    config::AgentConfig config_;
    std::string base_url_;
};

// The status and the body as text of an answer that arrived, or nothing when the request itself
// failed. A body that broke off after the status line still identifies the answer by its status.
struct Answer {
    unsigned status;
    std::string body;
};
std::optional<Answer> answer_of(const http::Result<http::Response>& result);

// The `message` of an `AuthorizeError` body, or why the body is not one.
std::expected<std::string, std::string> decode_authorize_error(std::string_view body);

// The program list of a `GetDeviceProgramsResponse` body, or why the body is not one.
std::expected<std::vector<DeviceProgram>, std::string> decode_device_programs(std::string_view body);

}  // namespace velkari::parts::api
