#include "parts/cc/deployment.hpp"

#include "parts/deploy/deployment_service.hpp"
#include "parts/manifest/manifest.hpp"
#include "support/docker/client.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

support::async::awaitable<void> handle_deployment_advise_message(std::string data,
                                                                 channel_manager::SharedChannelManager channel_manager,
                                                                 SharedFlag program_logs_fresh) {
    auto manifest = manifest::parse_manifest(data);
    if (!manifest) {
        log::error(cc_target, "Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    log::info(cc_target, "Parsing manifest as part of advisory to start deployment.");
    auto service = deploy::DeploymentService::new_();
    if (!service) {
        log::error(cc_target, "Could not reach the container engine, so the deployment was not started: {}",
                   support::docker::to_string(service.error()));
        co_return;
    }
    co_await service->deploy(std::move(*manifest), std::move(channel_manager), std::move(program_logs_fresh));
}

}  // namespace velkari::parts::cc
