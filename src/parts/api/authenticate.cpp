#include "parts/api/authenticate.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <memory>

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

// Blocking: file reads and child processes. Ends the process on the fatal operating-system and
// machine-identifier cases.
DeviceFacts collect_facts(system_info::KeptFacts& kept) {
    DeviceFacts facts;
    facts.operating_system = system_info::get_operating_system_name(kept.sources());
    facts.machine_id = kept.machine_id();
    auto uname = kept.uname_info();
    if (!uname) {
        log::debug(log::targets::api, "Error fetching uname info: {}", uname.error());
        return facts;
    }
    facts.device_info = std::move(uname->all);
    auto kernel_config = system_info::get_kernel_config(uname->release, kept.sources());
    if (kernel_config) facts.kernel_config = std::move(*kernel_config);
    else log::debug(log::targets::api, "{}", kernel_config.error());
    return facts;
}

// The body for the identity of `config` with the device facts, keys in byte order. The snapshot is
// taken by value: it is cheap (a path and a shared tree) and outlives every suspension.
support::async::awaitable<std::string> build_body(config::AgentConfig config,
                                                  std::shared_ptr<system_info::KeptFacts> kept) {
    // Named, not a temporary inside the co_await: g++ 12 miscompiles such temporaries.
    auto collect = [kept] { return collect_facts(*kept); };
    DeviceFacts facts = co_await support::async::offload(std::move(collect));

    // Keys in byte order, whatever order they are added in. The facts are moved, not copied: the
    // kernel configuration alone is some hundred kilobytes.
    std::map<std::string, std::string> fields;
    fields.emplace("agentId", config.get_agent_id());
    fields.emplace("agentSecret", config.get_agent_secret());
    fields.emplace("agentVersion", constants::agent_version);
    fields.emplace("operatingSystem", std::move(facts.operating_system));
    fields.emplace("architecture", constants::architecture);
    fields.emplace("machineId", std::move(facts.machine_id));
    fields.emplace("deviceInfo", std::move(facts.device_info));
    fields.emplace("kernelConfig", std::move(facts.kernel_config));
    json::object body;
    for (auto& [key, value] : fields) {
        body[key] = value;
        std::string().swap(value);
    }
    co_return json::serialize(body);
}

// One attempt with the given facts; shared by both entry points.
support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_with(
    ApiSettings settings, std::shared_ptr<system_info::KeptFacts> kept) {
    const AgentApi api = AgentApi::new_(settings);
    config::AgentConfig snapshot = api.config();
    std::string text = co_await build_body(std::move(snapshot), std::move(kept));
    auto answer = co_await api.authorize(std::move(text));

    if (!answer) co_return std::nullopt;
    if (answer->status == 401) {
        auto message = decode_authorize_error(answer->body);
        if (message) log::debug(log::targets::api, "Error: {}", *message);
        else
            log::debug(log::targets::api, "Could not decode the cloud's refusal of authentication: {}",
                       message.error());
        co_return std::nullopt;
    }
    if (answer->status == 200) {
        auto creds = decode_authorize_response(answer->body);
        if (creds) co_return std::move(*creds);
        log::debug(log::targets::api, "Could not decode the cloud's answer to authentication: {}", creds.error());
        co_return std::nullopt;
    }
    log::debug(log::targets::api, "Error: {}, {}. Dest: {}", answer->status,
               errors::coded(errors::ErrorCode::UnknownAuthError), api.base_url());
    co_return std::nullopt;
}

}  // namespace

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

support::async::awaitable<std::string> authentication_body(config::AgentConfig config) {
    auto kept = std::make_shared<system_info::KeptFacts>();
    co_return co_await build_body(std::move(config), std::move(kept));
}

support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
    // One for the process: what cannot change while it lives is computed once.
    static const auto kept = std::make_shared<system_info::KeptFacts>();
    ApiSettings settings;
    co_return co_await authenticate_with(std::move(settings), kept);
}

support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(ApiSettings settings,
                                                                               system_info::FactSources sources) {
    auto kept = std::make_shared<system_info::KeptFacts>(std::move(sources));
    co_return co_await authenticate_with(std::move(settings), std::move(kept));
}

}  // namespace velkari::parts::api
