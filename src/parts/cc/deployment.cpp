/*
 * Handles one deployment advisory from manifest text to finished deployment. The text is parsed
 * before the container engine is opened, so an unreadable manifest never costs a connection.
 * Either failure is logged and ends the handler without telling the caller.
 */
#include "parts/cc/deployment.hpp"

#include "parts/deploy/deployment_service.hpp"
#include "parts/manifest/manifest.hpp"
#include "support/docker/client.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

support::async::awaitable<void> handle_deployment_advise_message(std::string data, Context context) {
    auto manifest = manifest::parse_manifest(data);
    if (!manifest) {
        log::error(log::targets::cc, "Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    log::info(log::targets::cc, "Parsing manifest as part of advisory to start deployment.");
    auto engine = context.open_engine();
    if (!engine) {
        log::error(log::targets::cc, "Could not reach the container engine, so the deployment was not started: {}",
                   support::docker::to_string(engine.error()));
        co_return;
    }
    deploy::DeploymentService service(deploy::DockerManager(std::move(*engine)), deploy::ZipManager());
    // The service is local to this coroutine, so awaiting here keeps it alive until the deployment
    // returns.
    co_await service.deploy(std::move(*manifest), std::move(context.channel_manager),
                            std::move(context.program_logs_fresh));
}

}  // namespace velkari::parts::cc
