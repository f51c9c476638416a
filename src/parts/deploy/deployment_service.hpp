// The deployment pipeline: from a deployment manifest to the program's new container running, its
// log channel picked up and the build reported to the cloud step by step.
#pragma once

#include <expected>

#include "channel_manager/manager.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/manifest/manifest.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::deploy {

class DeploymentService {
public:
    // An engine client with local defaults (no I/O), or why it cannot be built.
    static std::expected<DeploymentService, support::docker::Error> new_();
    DeploymentService(DockerManager docker, ZipManager zips);

    // Runs the pipeline to its end; every outcome is reported through logs and build reports.
    // The new bundle is unpacked beside the program's bundle directory and swapped in only once
    // the image is pulled and the old container removed, so a failed deployment leaves the
    // running program and its files as they were.
    awaitable<void> deploy(manifest::DeploymentManifest manifest, channel_manager::SharedChannelManager channel_manager,
                           state::SharedFlag program_logs_fresh);

private:
    DockerManager docker_;
    ZipManager zips_;
};

// "<RFC 3339 UTC time, offset +00:00> ########### Deployment ID <build id> Deployed #############"
std::string deployed_line(std::string_view build_id);

}  // namespace velkari::parts::deploy
