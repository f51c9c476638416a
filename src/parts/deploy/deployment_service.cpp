#include "parts/deploy/deployment_service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include <ctime>

#include "parts/api/add_build_log/add_build_log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/constants/constants.hpp"
#include "parts/deploy/paths.hpp"
#include "support/async/offload.hpp"
#include "support/async/spawn.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::deploy {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using channel_manager::SharedChannelManager;

namespace {

constexpr auto settle_wait = 3s;

awaitable<void> build_log(std::string build_id, std::string message, bool is_error) {
    co_await api::add_log_to_build_deployment(std::move(build_id), std::move(message), is_error);
}

awaitable<void> send_deployed_line(std::string program_id, std::string line, SharedChannelManager manager) {
    auto sent = co_await channel_manager::send_log(std::move(program_id), std::move(line), std::move(manager));
    if (!sent) log::debug(log::targets::deploy, "Error while sending log: {}", sent.error().display());
}

awaitable<void> remove_previous_bundle(std::string path) {
    // The callable holds only a reference: g++ 12 destroys a temporary with a non-trivial
    // destructor twice when it sits in a co_await expression.
    auto remove = [&path] {
        discard_staged_bundle(path);
        return true;
    };
    (void)co_await support::async::offload(remove);
}

}  // namespace

std::string deployed_line(std::string_view build_id) {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(since_epoch / 1'000'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00 ########### Deployment ID {} Deployed #############",
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
        since_epoch % 1'000'000'000, build_id);
}

std::expected<DeploymentService, support::docker::Error> DeploymentService::new_() {
    auto docker = DockerManager::new_();
    if (!docker) return std::unexpected(docker.error());
    return DeploymentService(std::move(*docker), ZipManager());
}

DeploymentService::DeploymentService(DockerManager docker, ZipManager zips)
    : docker_(std::move(docker)), zips_(std::move(zips)) {}

// g++ 12 at -O2 inlines the allocation of this coroutine's frame (Asio's frame operator new, down to
// aligned_alloc) but not its release through the frame's own operator delete, and then reports the
// two as mismatched: they are Asio's matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> DeploymentService::deploy(manifest::DeploymentManifest manifest, SharedChannelManager channel_manager,
                                          state::SharedFlag program_logs_fresh) {
    const auto agent_api = api::AgentApi::new_();
    auto programs = co_await agent_api.get_device_programs();
    if (!programs) {
        log::error(log::targets::deploy, "Could not get device programs.");
        co_return;
    }
    config::AgentConfig::new_().set_device_name(manifest.device_name);

    bool hard_realtime = false;
    for (const auto& program : *programs)
        if (program.id == manifest.program.id) hard_realtime = program.hard_realtime;

    log::info(log::targets::deploy, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

    log::info(log::targets::deploy, "Fetching new program channels.");
    {
        auto manager = co_await channel_manager->lock();
        auto updated = co_await manager->update_managed_channels(program_logs_fresh);
        // The manager's own refresh picks the channel up later; the deployment does not wait for it.
        if (!updated)
            log::warn(log::targets::deploy, "Could not fetch new program channels, going on with the deployment: {}",
                      updated.error().display());
    }

    log::info(log::targets::deploy, "Starting to process deployment manifest");
    const std::string registry_prefix = ensure_trailing_slash(manifest.registry.host);
    const std::string& build_id = manifest.build_id;
    const std::string& program_id = manifest.program.id;
    co_await build_log(build_id,
                       fmt::format("Received deployment request. Agent version is {}.", constants::agent_version),
                       false);
    co_await build_log(build_id,
                       "Pulling down image from Quorvel's servers. This may take some time depending on their size.",
                       false);

    // The bundle and the image side by side; neither is cancelled when the other fails.
    // Each runs with an empty cancellation slot, so nothing the group does reaches into the other.
    auto ex = co_await asio::this_coro::executor;
    auto staging = zips_.download_and_stage_zip(manifest.program.bundle_url, program_id);
    auto pulling = docker_.pull_image(registry_prefix, manifest.program.image_name, manifest.registry.username,
                                      manifest.registry.password);
    auto stage = [&ex, task = std::move(staging)](auto token) mutable {
        return asio::co_spawn(ex, std::move(task),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(token)));
    };
    auto pull = [&ex, task = std::move(pulling)](auto token) mutable {
        return asio::co_spawn(ex, std::move(task),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(token)));
    };
    auto [order, stage_error, staged, pull_error, pulled] =
        co_await asio::experimental::make_parallel_group(std::move(stage), std::move(pull))
            .async_wait(asio::experimental::wait_for_all(), support::async::use_awaitable);
    (void)order;
    if (stage_error) staged.reset();
    const bool pull_ok = !pull_error && pulled.has_value();

    if (!staged) {
        co_await build_log(build_id, "Deployment failed. Could not perform un-bundle step successfully.", true);
        co_return;
    }
    if (!pull_ok) {
        discard_staged_bundle(staged->path());
        co_await build_log(build_id, "Deployment failed. Could not perform image pull step successfully.", true);
        co_return;
    }

    co_await build_log(build_id, "Stopping existing program, if required.", false);
    // Kept for after the deployment completed: the replaced container's image may be unused then.
    const auto old_image = co_await docker_.remove_container(program_id, program_logs_fresh);

    // The old container is gone: the new bundle takes the place of the old one.
    const std::string bundle_dir = zips_.bundle_dir(program_id);
    auto installed = swap_in_staged_bundle(staged->path(), bundle_dir);
    if (!installed) {
        log::error(log::targets::deploy, "Failed to put the new bundle in place at '{}': {}", bundle_dir,
                   installed.error().message());
        discard_staged_bundle(staged->path());
        co_await build_log(build_id, "Deployment failed. Could not perform un-bundle step successfully.", true);
        co_return;
    }
    // Deleting the previous bundle's files can take longer than the rest of the deployment; it is
    // out of sight under a hidden name already, so it goes on the side.
    if (*installed)
        support::async::spawn(ex, remove_previous_bundle(std::move(**installed)), "previous bundle removal");

    log::info(log::targets::deploy, "Setting bind path to {}", bind_text(program_id));
    auto created = co_await docker_.create_program_container(manifest, hard_realtime);
    if (!created) {
        log::error(log::targets::deploy, "Failed to create container: {}", support::docker::to_string(created.error()));
        co_await build_log(build_id, "Deployment failed. Could not create the program container.", true);
        co_return;
    }
    co_await build_log(build_id, fmt::format("Starting container {} on device.", *created), false);
    auto started = co_await docker_.client().start_container(program_id);
    if (!started) {
        log::error(log::targets::deploy, "Failed to start container: {}", support::docker::to_string(started.error()));
        co_await build_log(build_id, "Deployment failed. Could not start the program container.", true);
        co_return;
    }
    log::info(log::targets::deploy, "Container started successfully.");

    support::async::spawn(ex, send_deployed_line(program_id, deployed_line(build_id), channel_manager),
                          "deployed line");
    co_await support::async::sleep_for(settle_wait);
    co_await state::refresh_log_shipping(program_logs_fresh);
    co_await build_log(build_id, "Done.", false);
    std::string completed_id = build_id;
    co_await api::mark_build_deployment_as_completed(std::move(completed_id));

    // Old images would fill the disk over many deployments. Only after success, and never with
    // force: the engine keeps an image that another container still uses.
    if (old_image) {
        auto new_image = co_await docker_.image_of(*created);
        if (new_image && *new_image != *old_image) co_await docker_.remove_image(*old_image);
    }
}
#pragma GCC diagnostic pop

}  // namespace velkari::parts::deploy
