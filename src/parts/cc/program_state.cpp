/*
 * Reports to the cloud how each program it lists stands on this device.
 * send_local_program_state_to_cloud gathers both sides, the containers from the engine and the
 * programs from the API, program_overview joins them by program id, and
 * push_local_programs_state_to_cloud posts the result. A failure on either side ends the run
 * before anything is posted, so a partial overview is not sent.
 */
#include "parts/cc/program_state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "parts/errors/errors.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

namespace json = boost::json;

// The loop runs over the cloud's list, so a container whose key matches no listed program is left
// out. With programs A and B and containers B and C, the result is A as "not-deployed" followed by
// B with its container's state.
json::array program_overview(const std::vector<api::DeviceProgram>& programs, const deploy::ContainerMap& containers) {
    json::array entries;
    for (const auto& program : programs) {
        json::object entry;
        entry["id"] = program.id;
        entry["name"] = program.name;
        if (auto it = containers.find(program.id); it != containers.end()) {
            entry["state"] = it->second.state;
            // A container may lack a creation time; the key is still written, as null, so that
            // entries have the same four members.
            if (it->second.created) entry["createdAt"] = *it->second.created;
            else entry["createdAt"] = nullptr;
        } else {
            entry["state"] = "not-deployed";
            entry["createdAt"] = nullptr;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

support::async::awaitable<std::expected<void, std::string>> push_local_programs_state_to_cloud(
    json::array programs, api::ApiSettings settings) {
    const auto agent_api = api::AgentApi::new_(settings);
    json::object report;
    report["programs"] = std::move(programs);
    std::string path = "/agent/authenticated/programs/report-status", body = json::serialize(report);
    auto result = co_await agent_api.post(std::move(path), std::move(body));
    auto answer = api::answer_of(result);
    // Without an answer there is no status to judge, and the reason is the request's own error.
    if (!answer) co_return std::unexpected(result.error().message);
    if (answer->status == 200) co_return std::expected<void, std::string>{};
    using errors::ErrorCode;
    log::error(log::targets::program_state, "{} - {}. {}", errors::code_of(ErrorCode::LocalStateNotify),
               errors::text_of(ErrorCode::LocalStateNotify), answer->body);
    co_return std::unexpected("Could not send local program state to API");
}

support::async::awaitable<void> send_local_program_state_to_cloud(Context context) {
    auto client = context.open_engine();
    if (!client) {
        log::error(log::targets::program_state,
                   "Could not reach the container engine, so didn't report local program state: {}",
                   support::docker::to_string(client.error()));
        co_return;
    }
    // The containers are listed before the cloud is asked, so an engine failure costs no API
    // request.
    deploy::DockerManager docker(std::move(*client));
    auto containers = co_await docker.list_containers();
    if (!containers) {
        log::error(log::targets::program_state, "Could not list containers, so didn't report local program state: {}",
                   support::docker::to_string(containers.error()));
        co_return;
    }
    const auto agent_api = api::AgentApi::new_();
    auto programs = co_await agent_api.get_device_programs();
    if (!programs) {
        log::error(log::targets::program_state, "Could not get remote state, so didn't check local program state.");
        co_return;
    }
    // An empty list from the cloud sends no report, even when the device has containers.
    if (programs->empty()) co_return;
    auto entries = program_overview(*programs, *containers);
    api::ApiSettings settings;
    (void)co_await push_local_programs_state_to_cloud(std::move(entries), std::move(settings));
}

support::async::awaitable<void> handle_request_program_overview_message(Context context) {
    co_await send_local_program_state_to_cloud(std::move(context));
}

}  // namespace velkari::parts::cc
