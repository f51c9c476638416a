// The program containers: listing, creating, starting, stopping, removing them and pulling images.
// A program's container is named after the program id; the engine reports names with a leading "/".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "parts/manifest/manifest.hpp"
#include "parts/state/state.hpp"
#include "support/async/asio.hpp"
#include "support/docker/client.hpp"

namespace velkari::parts::deploy {

using support::async::awaitable;

struct ProgramStatus {
    std::string name;                    // the first engine name without its leading "/"s
    std::string state;                   // the engine's State word, unchanged
    std::optional<std::int64_t> created; // seconds since the epoch
};

// Keyed by ProgramStatus::name.
using ContainerMap = std::map<std::string, ProgramStatus>;

enum class StartOutcome {
    not_found,      // no container with that name; nothing was sent
    accepted,       // 2xx or 304 (already running)
    refused,        // the engine refused or failed the start (logged)
    lookup_failed,  // the container list could not be obtained or read (logged)
};

class DockerManager {
public:
    // The pause before a removal, stated in its log line.
    static constexpr std::chrono::seconds default_removal_pause{8};

    // A manager whose client is connected with local defaults; no I/O.
    static std::expected<DockerManager, support::docker::Error> new_();

    explicit DockerManager(support::docker::Client client, std::chrono::seconds removal_pause = default_removal_pause);

    support::docker::Client& client() { return client_; }

    // All containers, keyed by their first name without leading "/"; the first of equal keys wins.
    // An error when the list cannot be obtained or read (a container without names or state included).
    awaitable<std::expected<ContainerMap, support::docker::Error>> list_containers();

    awaitable<StartOutcome> start_container(std::string program_id, state::SharedFlag program_logs_fresh);
    awaitable<void> stop_container(std::string program_id, state::SharedFlag program_logs_fresh);
    // Always ends as a success: failures are logged. Gives the id of the removed container's image
    // when the container was removed and its image is known, so the caller can remove the image too.
    awaitable<std::optional<std::string>> remove_container(std::string program_id,
                                                           state::SharedFlag program_logs_fresh);

    // Removes an image by its id without force, so the engine keeps one that any container still
    // uses (a debug line); any other failure is a warning. Nothing is reported to the caller.
    awaitable<void> remove_image(std::string image_id);

    // The id of a container's image, or nothing (with a debug line) when it cannot be inspected.
    awaitable<std::optional<std::string>> image_of(std::string container);

    // Pulls registry_prefix + image_name with the registry credentials; logs the outcome.
    awaitable<std::expected<void, support::docker::Error>> pull_image(std::string registry_prefix,
                                                                      std::string image_name, std::string username,
                                                                      std::string password);

    // Creates the program's container from the manifest; gives its Id.
    awaitable<std::expected<std::string, support::docker::Error>> create_program_container(
        const manifest::DeploymentManifest& manifest, bool hard_realtime);

    // The create request's configuration for a manifest (labels, command, bind, host network,
    // restart policy, privileged).
    static support::docker::ContainerConfig program_container_config(const manifest::DeploymentManifest& manifest,
                                                                     bool hard_realtime);

private:
    // Whether a container has "/" + program id among its names; an error when the list is unreadable.
    awaitable<std::expected<bool, support::docker::Error>> find(const std::string& program_id);

    support::docker::Client client_;
    std::chrono::seconds removal_pause_;
};

}  // namespace velkari::parts::deploy
