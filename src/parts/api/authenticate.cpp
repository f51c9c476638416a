#include "parts/api/authenticate.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>

#include "parts/constants/constants.hpp"
#include "parts/errors/errors.hpp"
#include "support/async/offload.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::api {

namespace json = boost::json;

namespace {

struct DeviceFacts {
    std::string operating_system;
    std::string machine_id;
    std::string device_info;    // `uname -a`, or empty
    std::string kernel_config;  // or empty
};

// Blocking: file reads and two child processes. Ends the process on the fatal operating-system
// and machine-identifier cases.
DeviceFacts collect_facts(const system_info::FactSources& sources) {
    DeviceFacts facts;
    facts.operating_system = system_info::get_operating_system_name(sources);
    facts.machine_id = system_info::get_machine_id(sources);
    auto uname = system_info::get_uname_info(sources);
    if (!uname) {
        log::debug(log_target, "Error fetching uname info: {}", uname.error());
        return facts;
    }
    facts.device_info = std::move(uname->all);
    auto kernel_config = system_info::get_kernel_config(uname->release, sources);
    if (kernel_config) facts.kernel_config = std::move(*kernel_config);
    else log::debug(log_target, "{}", kernel_config.error());
    return facts;
}

// The credentials of an `AuthorizeResponse` body, or why the body is not one.
std::expected<ApiSocketCreds, std::string> decode_authorize_response(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec) return std::unexpected("not JSON: " + ec.message());
    const json::object* root = parsed.if_object();
    if (!root) return std::unexpected("not a JSON object");
    const json::value* channel_response = root->if_contains("commandAndControlChannel");
    const json::object* link = channel_response ? channel_response->if_object() : nullptr;
    if (!link) return std::unexpected("missing object field `commandAndControlChannel`");
    const json::value* channel = link->if_contains("channel");
    const json::value* token = link->if_contains("token");
    if (!channel || !channel->is_string()) return std::unexpected("missing text field `channel`");
    if (!token || !token->is_string()) return std::unexpected("missing text field `token`");
    return ApiSocketCreds{std::string(channel->get_string()), std::string(token->get_string())};
}

}  // namespace

support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
    ApiSettings settings;
    system_info::FactSources sources;
    co_return co_await authenticate_to_cloud(std::move(settings), std::move(sources));
}

support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(ApiSettings settings,
                                                                               system_info::FactSources sources) {
    const AgentApi api = AgentApi::new_(settings);
    // Named, not a temporary inside the co_await: g++ 12 miscompiles such temporaries.
    auto collect = [sources] { return collect_facts(sources); };
    DeviceFacts facts = co_await support::async::offload(std::move(collect));

    // Keys in byte order, whatever order they are listed in here.
    const std::map<std::string, std::string> fields{
        {"agentId", api.config().get_agent_id()},
        {"agentSecret", api.config().get_agent_secret()},
        {"agentVersion", std::string(constants::agent_version)},
        {"operatingSystem", facts.operating_system},
        {"architecture", std::string(constants::architecture)},
        {"machineId", facts.machine_id},
        {"deviceInfo", facts.device_info},
        {"kernelConfig", facts.kernel_config},
    };
    json::object body;
    for (const auto& [key, value] : fields) body[key] = value;
    std::string text = json::serialize(body);
    auto answer = co_await api.authorize(std::move(text));

    if (!answer) co_return std::nullopt;
    if (answer->status == 401) {
        auto message = decode_authorize_error(answer->body);
        if (message) log::debug(log_target, "Error: {}", *message);
        else log::debug(log_target, "Could not decode the cloud's refusal of authentication: {}", message.error());
        co_return std::nullopt;
    }
    if (answer->status == 200) {
        auto creds = decode_authorize_response(answer->body);
        if (creds) co_return std::move(*creds);
        log::debug(log_target, "Could not decode the cloud's answer to authentication: {}", creds.error());
        co_return std::nullopt;
    }
    log::debug(log_target, "Error: {}, {}. Dest: {}", answer->status, errors::coded(errors::ErrorCode::UnknownAuthError),
               api.base_url());
    co_return std::nullopt;
}

}  // namespace velkari::parts::api
