/*
 * Drives the container engine for deployments, one request after another through the client the
 * manager owns. Starting, stopping and removing first look the program id up in a freshly fetched
 * list, and send nothing more when it is missing or the list is unusable. A container's name is
 * the program id, so the old container has to be removed before create_program_container can use
 * that name again. remove_container hands back the image id that remove_image takes afterwards.
 */
#include "parts/deploy/docker_manager.hpp"

#include "parts/deploy/paths.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::deploy {

namespace docker = support::docker;

namespace {

// Kind malformed keeps an unusable list apart from an engine refusal, which has kind status and
// carries a code.
docker::Error unreadable(std::string what) { return docker::Error{docker::Error::Kind::malformed, 0, std::move(what)}; }

awaitable<std::expected<std::vector<docker::ContainerSummary>, docker::Error>> list_all(docker::Client& client) {
    docker::ListOptions options;
    // Without this Docker lists running containers only: a stopped program would count as missing
    // and could be neither started nor removed.
    options.all = true;
    options.size = false;
    options.filters = "{}";
    auto listed = co_await client.list_containers(options);
    if (!listed) co_return std::unexpected(listed.error());
    // Every container has names and a state; a list without them cannot be trusted for lookups.
    for (const auto& c : *listed) {
        // These two checks let list_containers and find dereference names and state without
        // testing them. One bad container fails the whole list.
        if (!c.names || c.names->empty()) co_return std::unexpected(unreadable("a container has no names"));
        if (!c.state) co_return std::unexpected(unreadable("a container has no state"));
    }
    co_return std::move(*listed);
}

}  // namespace

std::expected<DockerManager, docker::Error> DockerManager::new_() {
    auto client = docker::Client::connect_with_local_defaults();
    if (!client) return std::unexpected(client.error());
    return DockerManager(std::move(*client));
}

DockerManager::DockerManager(docker::Client client, std::chrono::seconds removal_pause)
    : client_(std::move(client)), removal_pause_(removal_pause) {}

awaitable<std::expected<ContainerMap, docker::Error>> DockerManager::list_containers() {
    auto listed = co_await list_all(client_);
    if (!listed) co_return std::unexpected(listed.error());
    ContainerMap map;
    for (const auto& c : *listed) {
        const std::string& first = c.names->front();
        // "/abc" gives start 1 and the key "abc"; a name made of slashes alone gives npos and an
        // empty key.
        auto start = first.find_first_not_of('/');
        std::string name = start == std::string::npos ? std::string() : first.substr(start);
        if (map.contains(name)) continue;
        map.emplace(name, ProgramStatus{name, *c.state, c.created});
    }
    co_return map;
}

// Looks at all names of a container, not just the first, and compares them whole: "app1" matches
// "/app1" but not "/app10".
awaitable<std::expected<bool, docker::Error>> DockerManager::find(const std::string& program_id) {
    auto listed = co_await list_all(client_);
    if (!listed) co_return std::unexpected(listed.error());
    const std::string wanted = "/" + program_id;
    for (const auto& c : *listed)
        for (const auto& n : *c.names)
            if (n == wanted) co_return true;
    co_return false;
}

awaitable<StartOutcome> DockerManager::start_container(std::string program_id, state::SharedFlag program_logs_fresh) {
    auto found = co_await find(program_id);
    if (!found) {
        log::error(log::targets::deploy, "Failed to look up container {}: {}", program_id,
                   docker::to_string(found.error()));
        co_return StartOutcome::lookup_failed;
    }
    if (!*found) co_return StartOutcome::not_found;
    // Comes after the lookup, so a missing container or a failed lookup leaves the flag untouched.
    co_await state::refresh_log_shipping(program_logs_fresh);
    log::info(log::targets::deploy, "Container with name {} exists, starting.", program_id);
    // Lookup and start are separate requests: a container that disappears in between ends as
    // refused, not as not_found.
    auto started = co_await client_.start_container(program_id);
    if (!started) {
        log::error(log::targets::deploy, "Failed to start container {}: {}", program_id,
                   docker::to_string(started.error()));
        co_return StartOutcome::refused;
    }
    co_return StartOutcome::accepted;
}

// Returns nothing in every case, so a caller cannot tell a stopped container from a missing one or
// a failed request.
awaitable<void> DockerManager::stop_container(std::string program_id, state::SharedFlag program_logs_fresh) {
    auto found = co_await find(program_id);
    if (!found) {
        log::error(log::targets::deploy, "Failed to look up container {}: {}", program_id,
                   docker::to_string(found.error()));
        co_return;
    }
    if (!*found) co_return;
    co_await state::refresh_log_shipping(program_logs_fresh);
    log::info(log::targets::deploy, "Container with name {} exists, stopping.", program_id);
    // The engine's default grace period applies; the outcome is not reported.
    (void)co_await client_.stop_container(program_id);
}

// An empty result has several causes: the lookup failed, no such container, the removal failed, or
// it succeeded with the image unknown. Callers must not read it as proof that the container is
// still there.
awaitable<std::optional<std::string>> DockerManager::remove_container(std::string program_id,
                                                                      state::SharedFlag program_logs_fresh) {
    log::info(log::targets::deploy, "Attempting to remove container {}.", program_id);
    auto found = co_await find(program_id);
    if (!found) {
        log::error(log::targets::deploy, "Failed to look up container {}: {}", program_id,
                   docker::to_string(found.error()));
        co_return std::nullopt;
    }
    if (!*found) {
        log::info(log::targets::deploy, "No container with name {} found.", program_id);
        co_return std::nullopt;
    }
    log::info(log::targets::deploy, "Container with name {} exists, starting removal.", program_id);
    co_await state::refresh_log_shipping(program_logs_fresh);
    log::info(log::targets::deploy, "Mandatory sleep of {} seconds", removal_pause_.count());
    // Suspends only this coroutine. The container is not stopped first, so a running program keeps
    // running through the pause.
    co_await support::async::sleep_for(removal_pause_);
    // The image is only known while the container exists.
    auto image = co_await image_of(program_id);
    docker::RemoveOptions options;
    options.v = false;
    // Force lets Docker kill and remove a running container in one request; without it the engine
    // refuses while the program runs. With v false, the container's anonymous volumes stay.
    options.force = true;
    options.link = false;
    auto removed = co_await client_.remove_container(program_id, options);
    if (!removed) {
        log::error(log::targets::deploy, "Failed to remove container {}.", program_id);
        co_return std::nullopt;
    }
    log::info(log::targets::deploy, "Successfully removed container {}.", program_id);
    co_return image;
}

awaitable<std::optional<std::string>> DockerManager::image_of(std::string container) {
    auto inspected = co_await client_.inspect_container(container);
    if (!inspected) {
        log::debug(log::targets::deploy, "Could not inspect container {} for its image: {}", container,
                   docker::to_string(inspected.error()));
        co_return std::nullopt;
    }
    // An empty id counts as unknown, so it is not passed on as an image to remove.
    if (inspected->image.empty()) co_return std::nullopt;
    co_return std::move(inspected->image);
}

// Call this after the container is gone: before that, the container itself makes the engine answer
// 409 and the image stays.
awaitable<void> DockerManager::remove_image(std::string image_id) {
    auto removed = co_await client_.remove_image(image_id);
    if (removed) {
        log::info(log::targets::deploy, "Removed image {}, which no container uses any more.", image_id);
    } else if (removed.error().kind == docker::Error::Kind::status && removed.error().status == 409) {
        // The engine's own refusal: another container still uses the image (or it has other tags).
        log::debug(log::targets::deploy, "Image {} stays: {}", image_id, removed.error().message);
    } else {
        log::warn(log::targets::deploy, "Could not remove image {}: {}", image_id, docker::to_string(removed.error()));
    }
}

awaitable<std::expected<void, docker::Error>> DockerManager::pull_image(std::string registry_prefix,
                                                                        std::string image_name, std::string username,
                                                                        std::string password) {
    log::info(log::targets::deploy, "Attempting to pull image: {}", image_name);
    // Plain joining, so the prefix must bring its own slash: "host/" and "app:2" give
    // "host/app:2". The result has to equal the image set in program_container_config, or the
    // create request names an image other than the one pulled.
    std::string reference = registry_prefix + image_name;
    std::string auth = docker::registry_auth_header(username, password, registry_prefix);
    auto pulled = co_await client_.create_image(reference, auth);
    if (pulled) {
        log::info(log::targets::deploy, "Successfully pulled image: {}", image_name);
        co_return pulled;
    }
    const auto& e = pulled.error();
    if (e.kind == docker::Error::Kind::status)
        log::error(log::targets::deploy, "Failed to pull image: {}. Server responded with status code {}: {}",
                   image_name, e.status, e.message);
    else
        log::error(log::targets::deploy, "Unexpected error while pulling image {}: {}", image_name,
                   docker::debug_string(e));
    co_return pulled;
}

docker::ContainerConfig DockerManager::program_container_config(const manifest::DeploymentManifest& m,
                                                                bool hard_realtime) {
    docker::ContainerConfig c;
    c.image = ensure_trailing_slash(m.registry.host) + m.program.image_name;
    // Label values are text, so flags become "true" or "false" and absent optional values become
    // "none".
    c.labels = {
        {"qrv.app.isVisible", m.accessibility.is_visible_on_device_app_screen ? "true" : "false"},
        {"qrv.app.appUrl", m.accessibility.device_screen_app_url.value_or("none")},
        {"qrv.app.appIcon", m.accessibility.app_icon.value_or("none")},
        {"qrv.app.appName", m.program.name},
    };
    // Replaces the image's own command, which applies otherwise. chrt -r 99 runs Python under
    // round-robin realtime scheduling at the highest priority; -u turns off output buffering, so
    // log lines appear at once.
    if (hard_realtime) c.cmd = std::vector<std::string>{"chrt", "-r", "99", "python", "-u", "./init.py"};
    // Docker resolves the host path when the container starts, so the new bundle has to be in
    // place by then.
    c.binds = {bind_text(m.program.id)};
    c.network_mode = "host";
    // Docker restarts the program whenever it exits, and uses a retry count only with the
    // "on-failure" policy, hence 0.
    c.restart_policy = {"always", 0};
    c.privileged = true;
    return c;
}

// Only creates the container; the program does not run until start_container is called. A
// container still holding the name makes the engine refuse.
awaitable<std::expected<std::string, docker::Error>> DockerManager::create_program_container(
    const manifest::DeploymentManifest& manifest, bool hard_realtime) {
    if (hard_realtime) log::info(log::targets::deploy, "Hard realtime enabled.");
    auto config = program_container_config(manifest, hard_realtime);
    std::string name = manifest.program.id;
    auto created = co_await client_.create_container(name, std::move(config));
    if (!created) co_return std::unexpected(created.error());
    co_return created->id;
}

}  // namespace velkari::parts::deploy
