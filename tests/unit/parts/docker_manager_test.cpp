// Program containers against the real engine and registry (tests/peers/start-docker.sh); engine
// answers that a healthy engine never gives come from a scripted socket.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/paths.hpp"
#include "support/docker_test_util.hpp"
#include "support/log/log.hpp"

using namespace velkari::parts::deploy;
using namespace velkari::testing;
using velkari::parts::manifest::DeploymentManifest;
using velkari::parts::state::SharedFlag;
using velkari::support::async::Guarded;
namespace docker = velkari::support::docker;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Passes a pause of 0 seconds so that removals do not slow the tests, and this is the number that
// the "Mandatory sleep" line reports. Tests with a nonexistent socket rely on connecting to
// succeed here and on the error coming out of the later operation.
DockerManager manager_for(const std::string& host) {
    auto client = docker::Client::connect_unix(host);
    if (!client) throw std::runtime_error(docker::to_string(client.error()));
    return DockerManager(std::move(*client), 0s);
}

DockerManager local_manager() { return manager_for(env("DOCKER_HOST")); }

// Starts as true so that an operation which clears the flag can be told from one which leaves it
// alone.
SharedFlag fresh_flag() { return std::make_shared<Guarded<bool>>(true); }
bool value_of(const SharedFlag& f) { return drive(f->get()); }

// Sets every optional accessibility member, and tests that need a missing one reset it. The
// registry host and the image name stay separate, because joining them is part of what the tests
// check.
DeploymentManifest manifest_for(std::string id, std::string host, std::string image) {
    DeploymentManifest m;
    m.device_name = "device";
    m.build_id = "build-1";
    m.registry = {std::move(host), "user", "secret-password"};
    m.program = {std::move(id), "My Program", "https://example.invalid/b.zip", std::move(image)};
    m.accessibility.is_visible_on_device_app_screen = true;
    m.accessibility.device_screen_app_url = "http://localhost:8080/";
    m.accessibility.app_icon = "icon.png";
    return m;
}

json::value inspect(const std::string& name) {
    auto out = shell("curl -s --unix-socket " + env("DOCKER_HOST").substr(7) + " http://engine/v1.41/containers/" +
                     name + "/json");
    return json::parse(out);
}

// Checks the configuration alone, without an engine.
TEST(ProgramContainer, ConfigurationFromTheManifest) {
    struct Case {
        // The rows cover how host and image are joined: "h" gets a slash, "h/" and a host ending
        // in a backslash are used as they are, and an empty host leaves the bare image name.
        std::string host;
        bool hard_realtime;
        bool optional_members;
        std::string image;
    } cases[] = {
        {"h", false, true, "h/img:1"},
        {"h/", true, true, "h/img:1"},
        {"h\\", false, false, "h\\img:1"},
        {"", false, false, "img:1"},
    };
    for (const auto& c : cases) {
        auto m = manifest_for("prog", c.host, "img:1");
        // Without a URL or an icon the labels must still be there, with the text "none".
        if (!c.optional_members) {
            m.accessibility.device_screen_app_url.reset();
            m.accessibility.app_icon.reset();
            m.accessibility.is_visible_on_device_app_screen = false;
        }
        auto config = DockerManager::program_container_config(m, c.hard_realtime);
        EXPECT_EQ(config.image, c.image) << c.host;
        // Compared as a vector, so the order of the labels counts as well as their content.
        std::vector<std::pair<std::string, std::string>> labels = {
            {"qrv.app.isVisible", c.optional_members ? "true" : "false"},
            {"qrv.app.appUrl", c.optional_members ? "http://localhost:8080/" : "none"},
            {"qrv.app.appIcon", c.optional_members ? "icon.png" : "none"},
            {"qrv.app.appName", "My Program"},
        };
        EXPECT_EQ(config.labels, labels);
        // Only hard realtime replaces the command. Otherwise cmd stays unset, which leaves the
        // image's own command in force.
        if (c.hard_realtime) {
            EXPECT_EQ(config.cmd, (std::vector<std::string>{"chrt", "-r", "99", "python", "-u", "./init.py"}));
        } else {
            EXPECT_FALSE(config.cmd);
        }
        EXPECT_EQ(config.binds, std::vector<std::string>{"/opt/quorvel/programs/prog:/usr/src/app:rw"});
        EXPECT_EQ(config.network_mode, "host");
        EXPECT_EQ(config.restart_policy.name, "always");
        EXPECT_EQ(config.restart_policy.maximum_retry_count, 0);
        EXPECT_TRUE(config.privileged);
    }
}

TEST(ProgramContainer, TheEngineReportsTheCreateConfigurationBack) {
    ContainerCleanup cleanup;
    auto manager = local_manager();
    // The test image is local as "qrv-test/busybox:1": registry host "qrv-test", image "busybox:1".
    std::string image = env("QRV_TEST_IMAGE");
    // Splits at the first slash, so "qrv-test/busybox:1" gives "qrv-test" and "busybox:1". The
    // manager has to join them to the same reference again, which the check of Config.Image below
    // confirms.
    std::string host = image.substr(0, image.find('/'));
    std::string image_name = image.substr(image.find('/') + 1);
    // The image's default command is read from the engine rather than written here, so the test
    // works with whatever command the test image has.
    json::value image_cmd = json::parse(shell("curl -s --unix-socket " + env("DOCKER_HOST").substr(7) +
                                              " http://engine/v1.41/images/" + image + "/json"))
                                .at("Config")
                                .at("Cmd");
    for (bool hard_realtime : {false, true}) {
        std::string id = unique_name(hard_realtime ? "rt" : "plain");
        // The name is registered before the container exists, so a failing assertion further down
        // cannot leave a container unknown to the cleanup.
        cleanup.add(id);
        auto m = manifest_for(id, host, image_name);
        // Only the URL and the icon are dropped. Visibility stays true, which is why the isVisible
        // label below is "true" in both rounds.
        if (!hard_realtime) {
            m.accessibility.device_screen_app_url.reset();
            m.accessibility.app_icon.reset();
        }
        velkari::log::Capture capture;
        auto created = drive(manager.create_program_container(m, hard_realtime));
        ASSERT_TRUE(created) << docker::to_string(created.error());
        // The realtime line must appear in the one round and be absent in the other.
        EXPECT_EQ(capture.contains("INFO: Hard realtime enabled."), hard_realtime);

        auto info = inspect(id);
        // The value returned by the create call is the container's id, while the name is the
        // program id. The engine reports names with a leading slash.
        EXPECT_EQ(info.at("Id").as_string(), *created);
        EXPECT_EQ(info.at("Name").as_string(), "/" + id);
        const auto& config = info.at("Config");
        EXPECT_EQ(config.at("Image").as_string(), image);
        // Compared as JSON objects, so the order does not matter but an additional or missing
        // label fails the test.
        json::object labels{{"qrv.app.isVisible", "true"},
                            {"qrv.app.appUrl", hard_realtime ? "http://localhost:8080/" : "none"},
                            {"qrv.app.appIcon", hard_realtime ? "icon.png" : "none"},
                            {"qrv.app.appName", "My Program"}};
        EXPECT_EQ(config.at("Labels").as_object(), labels) << "exactly the four labels";
        json::value rt_cmd = json::array{"chrt", "-r", "99", "python", "-u", "./init.py"};
        EXPECT_EQ(config.at("Cmd"), hard_realtime ? rt_cmd : image_cmd) << "without Cmd the image's own command runs";
        const auto& host_config = info.at("HostConfig");
        EXPECT_EQ(host_config.at("Binds"), json::array{bind_text(id)});
        EXPECT_EQ(host_config.at("NetworkMode").as_string(), "host");
        EXPECT_EQ(host_config.at("RestartPolicy").at("Name").as_string(), "always");
        EXPECT_EQ(host_config.at("RestartPolicy").at("MaximumRetryCount").as_int64(), 0);
        EXPECT_TRUE(host_config.at("Privileged").as_bool());
    }
    // The engine's refusals come back as its status and message.
    std::string taken = unique_name("taken");
    cleanup.add(taken);
    // This first create must succeed, since the first refusal below depends on the name being in
    // use.
    ASSERT_TRUE(drive(manager.create_program_container(manifest_for(taken, host, image_name), false)));
    // Each row differs from a valid request in one point, so the status can only come from that
    // point.
    struct Refusal {
        DeploymentManifest manifest;
        unsigned status;
    } refusals[] = {
        {manifest_for(taken, host, image_name), 409},                      // the name is taken
        {manifest_for(unique_name("x"), host, "no-such-image:0"), 404},    // the image is not there
        {manifest_for("bad name", host, image_name), 400},                 // not a valid container name
    };
    for (const auto& r : refusals) {
        auto refused = drive(manager.create_program_container(r.manifest, false));
        ASSERT_FALSE(refused) << r.manifest.program.id;
        EXPECT_EQ(refused.error().status, r.status) << docker::to_string(refused.error());
    }
}

// Takes one container through created, running and exited to removed, and checks after every step
// the log lines, the flag and the state the engine reports.
TEST(ProgramContainer, StartStopAndRemoveByProgramId) {
    ContainerCleanup cleanup;
    auto manager = local_manager();
    std::string image = env("QRV_TEST_IMAGE");
    std::string id = unique_name("ctl");
    cleanup.add(id);
    // Starting the container makes the engine create the bind's source directory.
    struct RemoveBundle {
        std::string dir;
        ~RemoveBundle() { std::filesystem::remove_all(dir); }
    } remove_bundle{bundle_directory(id)};
    auto m = manifest_for(id, image.substr(0, image.find('/')), image.substr(image.find('/') + 1));
    ASSERT_TRUE(drive(manager.create_program_container(m, false)));
    // Looks the container up in a fresh listing each time. The at call throws if it is gone, so
    // this can only be used before the removal.
    auto state = [&] { return drive(manager.list_containers()).value().at(id).state; };

    // The steps build on each other: each starts from the state the one before left behind, so
    // they cannot be reordered or run alone.
    struct Step {
        std::string what;
        std::function<void(SharedFlag)> act;
        std::vector<std::string> lines;
        // False once the container was found and acted on, even if it was already running or
        // already stopped. True when no container had the name, since then nothing may change.
        bool flag_after;
        std::string state_after;
    } steps[] = {
        {"start a name that is only a prefix",
         [&](SharedFlag f) {
             // One character short of the real name: the lookup must compare whole names, or this
             // would start the wrong program's container.
             EXPECT_EQ(drive(manager.start_container(id.substr(0, id.size() - 1), f)), StartOutcome::not_found);
         },
         {},
         true,
         "created"},
        {"start with a leading slash",
         [&](SharedFlag f) { EXPECT_EQ(drive(manager.start_container("/" + id, f)), StartOutcome::not_found); },
         {},
         true,
         "created"},
        {"start",
         [&](SharedFlag f) { EXPECT_EQ(drive(manager.start_container(id, f)), StartOutcome::accepted); },
         {"INFO: Container with name " + id + " exists, starting."},
         false,
         "running"},
        {"start while running (304)",
         [&](SharedFlag f) { EXPECT_EQ(drive(manager.start_container(id, f)), StartOutcome::accepted); },
         {"INFO: Container with name " + id + " exists, starting."},
         false,
         "running"},
        {"stop",
         [&](SharedFlag f) { drive(manager.stop_container(id, f)); },
         {"INFO: Container with name " + id + " exists, stopping."},
         false,
         "exited"},
        {"stop while stopped",
         [&](SharedFlag f) { drive(manager.stop_container(id, f)); },
         {"INFO: Container with name " + id + " exists, stopping."},
         false,
         "exited"},
        {"stop a missing program",
         [&](SharedFlag f) { drive(manager.stop_container(id + "-missing", f)); },
         {},
         true,
         "exited"},
    };
    for (const auto& s : steps) {
        // A new flag for each step, because one cleared by an earlier step would hide whether this
        // step touched it.
        auto flag = fresh_flag();
        velkari::log::Capture capture;
        s.act(flag);
        // The lines are compared before state() runs, so nothing that its listing might log can
        // get into the comparison.
        EXPECT_EQ(capture.lines(), s.lines) << s.what;
        EXPECT_EQ(value_of(flag), s.flag_after) << s.what;
        EXPECT_EQ(state(), s.state_after) << s.what;
    }

    auto flag = fresh_flag();
    // Read before the removal, as the engine can no longer describe the container afterwards. The
    // removal returns this id, which is the form that remove_image takes.
    const std::string image_id(inspect(id).at("Image").as_string());
    velkari::log::Capture capture;
    EXPECT_EQ(drive(manager.remove_container(id, flag)), image_id) << "the removed container's image, by id";
    EXPECT_TRUE(image_id.starts_with("sha256:")) << image_id;
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "INFO: Attempting to remove container " + id + ".",
                                   "INFO: Container with name " + id + " exists, starting removal.",
                                   "INFO: Mandatory sleep of 0 seconds",
                                   "INFO: Successfully removed container " + id + ".",
                               }));
    EXPECT_FALSE(value_of(flag));
    EXPECT_FALSE(drive(manager.list_containers()).value().contains(id));

    // Removing the same name a second time is not an error: the result is empty, the flag stays
    // true and the log says that no such container was found.
    auto untouched = fresh_flag();
    velkari::log::Capture again;
    EXPECT_FALSE(drive(manager.remove_container(id, untouched)));
    EXPECT_EQ(again.lines(), (std::vector<std::string>{"INFO: Attempting to remove container " + id + ".",
                                                       "INFO: No container with name " + id + " found."}));
    EXPECT_TRUE(value_of(untouched));
}

// Creating a container does not check that its command exists, so the create succeeds and the
// start is what the engine turns down.
TEST(ProgramContainer, ARefusedStartIsReportedAndLogged) {
    ContainerCleanup cleanup;
    auto manager = local_manager();
    std::string id = unique_name("refused");
    cleanup.add(id);
    docker::ContainerConfig config;
    config.image = env("QRV_TEST_IMAGE");
    config.cmd = std::vector<std::string>{"/no/such/program"};
    config.network_mode = "host";
    // With the restart policy "no" the engine does not try the broken command again.
    config.restart_policy = {"no", 0};
    // Goes through the client directly, because the manager's own create takes its configuration
    // from a manifest and would not use this command.
    ASSERT_TRUE(drive(manager.client().create_container(id, config)));
    velkari::log::Capture capture;
    EXPECT_EQ(drive(manager.start_container(id, fresh_flag())), StartOutcome::refused);
    auto lines = capture.lines();
    // The refusal adds a second line after the one that announces the start. Only its beginning is
    // compared, which leaves the status code and the engine's wording open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("ERROR: Failed to start container " + id + ": Docker responded with status code "))
        << lines[1];
}

TEST(ProgramContainer, ListingKeysByTheFirstNameWithoutLeadingSlashes) {
    // Five containers become three entries. Ids 1, 2 and 3 all reduce to "a" and the first one
    // wins, so its state is running and its creation time 100. Id 4 has nothing but slashes and
    // ends up under the empty name, and id 5 gives "b".
    ScriptedSocket peer([](const std::string& head) -> std::optional<std::string> {
        if (head.starts_with("GET /_ping")) return ping_answer();
        return http_answer(200, "OK", R"([
            {"Id":"1","Names":["/a","/z"],"State":"running","Created":100},
            {"Id":"2","Names":["a"],"State":"exited","Created":200},
            {"Id":"3","Names":["//a"],"State":"dead"},
            {"Id":"4","Names":["///"],"State":"created","Created":400},
            {"Id":"5","Names":["/b"],"State":"paused"}])");
    });
    auto listed = drive(manager_for(peer.host()).list_containers());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->at("a").state, "running");
    EXPECT_EQ(listed->at("a").created, 100);
    EXPECT_EQ(listed->at("a").name, "a");
    EXPECT_EQ(listed->at("").state, "created");
    EXPECT_EQ(listed->at("b").state, "paused");
    // The engine left out the creation time of this entry, which is allowed and reads back as no
    // value, unlike a missing name or state.
    EXPECT_FALSE(listed->at("b").created);
    // The first request is the ping, so the listing is at index 1. It asks for stopped containers
    // too and sends an empty filter, which leaves the matching of names to the manager.
    EXPECT_EQ(request_line(peer.heads()[1]), "GET /v1.41/containers/json?all=true&size=false&filters=%7B%7D HTTP/1.1");
}

TEST(ProgramContainer, OnlyTheFirstMatchIsActedOnAndByName) {
    // Container 1 also carries "/p", but only as its second name, so "p" has to resolve to
    // container 2. The later requests address it as "p" and not by its id.
    ScriptedSocket peer([](const std::string& head) -> std::optional<std::string> {
        if (head.starts_with("GET /_ping")) return ping_answer();
        if (head.starts_with("GET "))
            return http_answer(200, "OK", R"([
            {"Id":"1","Names":["/other","/p"],"State":"running"},
            {"Id":"2","Names":["/p"],"State":"exited"}])");
        return http_answer(204, "No Content", "");
    });
    auto manager = manager_for(peer.host());
    EXPECT_EQ(drive(manager.start_container("p", fresh_flag())), StartOutcome::accepted);
    // This peer answers every GET apart from the ping with the container list, so the inspect
    // request before the removal gets no usable image. The DELETE must still be sent.
    drive(manager.remove_container("p", fresh_flag()));
    std::vector<std::string> lines;
    for (const auto& h : peer.heads()) lines.push_back(request_line(h));
    // One ping serves both operations, while each of them lists the containers anew. The inspect
    // has to come before the DELETE, because the image can no longer be asked for afterwards.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET /_ping HTTP/1.1",
                         "GET /v1.41/containers/json?all=true&size=false&filters=%7B%7D HTTP/1.1",
                         "POST /v1.41/containers/p/start HTTP/1.1",
                         "GET /v1.41/containers/json?all=true&size=false&filters=%7B%7D HTTP/1.1",
                         "GET /v1.41/containers/p/json HTTP/1.1",
                         "DELETE /v1.41/containers/p?v=false&force=true&link=false HTTP/1.1",
                     }));
}

// An image is removed by its id without force; the engine's refusal of an image in use (409) is
// only a debug line, any other failure a warning, and none of them reaches the caller.
TEST(ProgramContainer, ImageRemovalOutcomes) {
    // Raises the level so that the line for an image in use can be captured, and sets it back to
    // info in the destructor so that later tests in the same process are not affected.
    struct DebugLines {  // the level the agent's default hides
        DebugLines() { velkari::log::init(velkari::log::Level::debug); }
        ~DebugLines() { velkari::log::init(velkari::log::Level::info); }
    } debug_lines;
    struct Case {
        std::string what;
        std::optional<std::string> answer;  // nothing: no engine at all
        // Compared as a beginning, because the text after a failed connection depends on the
        // system.
        std::string line;
    } cases[] = {
        {"removed", http_answer(200, "OK", R"([{"Untagged":"r/x:1"},{"Deleted":"sha256:abc"}])"),
         "INFO: Removed image sha256:abc, which no container uses any more."},
        {"in use",
         http_answer(
             409, "Conflict",
             R"({"message":"conflict: unable to delete abc (cannot be forced) - image is being used by running container 123"})"),
         "DEBUG: Image sha256:abc stays: conflict: unable to delete abc (cannot be forced) - image is being used by running container 123"},
        {"gone already", http_answer(404, "Not Found", R"({"message":"No such image: sha256:abc"})"),
         "WARN: Could not remove image sha256:abc: Docker responded with status code 404: No such image: sha256:abc"},
        {"engine failure", http_answer(500, "Internal Server Error", R"({"message":"driver failed"})"),
         "WARN: Could not remove image sha256:abc: Docker responded with status code 500: driver failed"},
        {"no engine", std::nullopt, "WARN: Could not remove image sha256:abc: Error connecting to the engine: "},
    };
    for (const auto& c : cases) {
        // Declared outside the if so that the peer is still alive for the call and for the look at
        // its requests afterwards.
        std::unique_ptr<ScriptedSocket> peer;
        std::string host = "unix:///nonexistent/docker.sock";
        if (c.answer) {
            // The lambda holds its own copy of the answer, so it does not depend on the row it
            // came from.
            peer = std::make_unique<ScriptedSocket>(
                [answer = *c.answer](const std::string& head) -> std::optional<std::string> {
                    if (head.starts_with("GET /_ping")) return ping_answer();
                    return answer;
                });
            host = peer->host();
        }
        velkari::log::Capture capture;
        // There is no result to check: the log line is the only trace of how the removal went.
        drive(manager_for(host).remove_image("sha256:abc"));
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_TRUE(lines[0].starts_with(c.line)) << c.what << ": " << lines[0];
        if (c.answer) {
            // The path ends after the image id with no query, which shows that force is not asked
            // for.
            EXPECT_EQ(request_line(peer->heads().back()), "DELETE /v1.41/images/sha256:abc HTTP/1.1") << c.what;
        }
    }
}

// A list that cannot be read must fail as a whole and not count as an empty one, since "not found"
// and "lookup failed" are different outcomes for the caller.
TEST(ProgramContainer, UnreadableListsAndAnAbsentEngineEndEveryOperationCleanly) {
    // One body for each way a listing can be unusable: an entry without names, with no name in the
    // list, or without a state, an object instead of a list, and text that is not JSON.
    std::string list_bodies[] = {
        R"([{"Id":"1","State":"running"}])",           // no names
        R"([{"Id":"1","Names":[],"State":"running"}])",  // empty names
        R"([{"Id":"1","Names":["/p"]}])",              // no state
        R"({"message":"not a list"})",
        "<html>",
    };
    std::vector<std::string> hosts;
    std::vector<std::unique_ptr<ScriptedSocket>> peers;
    for (const auto& body : list_bodies) {
        // Anything but a GET would be answered with success, so an action sent without a lookup
        // would go through and be recorded for the check at the end.
        peers.push_back(std::make_unique<ScriptedSocket>([body](const std::string& head) -> std::optional<std::string> {
            if (head.starts_with("GET /_ping")) return ping_answer();
            if (head.starts_with("GET ")) return http_answer(200, "OK", body);
            return http_answer(204, "No Content", "");
        }));
        hosts.push_back(peers.back()->host());
    }
    // Added last and without a peer, which the loop at the end relies on.
    hosts.push_back("unix:///nonexistent/docker.sock");
    for (const auto& host : hosts) {
        auto manager = manager_for(host);
        auto flag = fresh_flag();
        velkari::log::Capture capture;
        EXPECT_FALSE(drive(manager.list_containers())) << host;
        EXPECT_EQ(drive(manager.start_container("p", flag)), StartOutcome::lookup_failed) << host;
        drive(manager.stop_container("p", flag));
        drive(manager.remove_container("p", flag));
        EXPECT_TRUE(value_of(flag)) << "nothing was found, so nothing changed";
        auto lines = capture.lines();
        // One line from the start, one from the stop and two from the remove make four. The plain
        // listing reports its error only through its result and logs nothing.
        ASSERT_EQ(lines.size(), 4u) << host;
        EXPECT_TRUE(lines[0].starts_with("ERROR: Failed to look up container p: ")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("ERROR: Failed to look up container p: ")) << lines[1];
        EXPECT_EQ(lines[2], "INFO: Attempting to remove container p.");
        EXPECT_TRUE(lines[3].starts_with("ERROR: Failed to look up container p: ")) << lines[3];
    }
    // Stops one short of the end: there are six hosts but five peers, as the last host has no
    // engine behind it.
    for (std::size_t i = 0; i + 1 < hosts.size(); ++i) {
        for (const auto& h : peers[i]->heads()) EXPECT_TRUE(h.starts_with("GET ")) << "no action without a lookup";
    }
}

// Pulls from the registry of the test setup, with outcomes for success, a wrong password, an
// unknown image and an image that breaks off during the transfer.
TEST(ProgramContainer, PullsLogTheirOutcomeWithoutTheCredentials) {
    auto manager = local_manager();
    // The manager gets the registry as a prefix ending in a slash, and the log lines name the
    // image without that prefix.
    std::string prefix = ensure_trailing_slash(env("QRV_REGISTRY"));
    std::string user = env("QRV_REGISTRY_USER"), password = env("QRV_REGISTRY_PASSWORD");
    struct Case {
        std::string image;
        std::string password;
        bool ok;
        std::string last_line;  // exact, or a prefix when it ends in "..."
    } cases[] = {
        {env("QRV_REGISTRY_IMAGE"), password, true, "INFO: Successfully pulled image: " + env("QRV_REGISTRY_IMAGE")},
        {env("QRV_REGISTRY_IMAGE"), "wrong-password", false,
         "ERROR: Failed to pull image: " + env("QRV_REGISTRY_IMAGE") +
             ". Server responded with status code 500: unauthorized: authentication required"},
        {"apps/missing:1", password, false,
         "ERROR: Failed to pull image: apps/missing:1. Server responded with status code 404: ..."},
        {env("QRV_BROKEN_IMAGE"), password, false,
         "ERROR: Unexpected error while pulling image " + env("QRV_BROKEN_IMAGE") +
             ": DockerError { kind: Stream, ..."},
    };
    for (const auto& c : cases) {
        velkari::log::Capture capture;
        auto pulled = drive(manager.pull_image(prefix, c.image, user, c.password));
        EXPECT_EQ(pulled.has_value(), c.ok) << c.image;
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u) << c.image;
        EXPECT_EQ(lines[0], "INFO: Attempting to pull image: " + c.image);
        // Cuts off the three dots and compares only what stands before them, for messages whose
        // ending comes from the engine.
        if (c.last_line.ends_with("...")) {
            EXPECT_TRUE(lines[1].starts_with(c.last_line.substr(0, c.last_line.size() - 3))) << lines[1];
        } else {
            EXPECT_EQ(lines[1], c.last_line);
        }
        // Holds for the successful pull and the failed ones alike. The password must not be empty
        // here, because an empty text is found in every line and the check would fail.
        for (const auto& l : lines) EXPECT_EQ(l.find(c.password), std::string::npos) << l;
    }

    velkari::log::Capture capture;
    // Without an engine the same log line is written but with the kind Connect, where the broken
    // image above gives Stream.
    auto absent = manager_for("unix:///nonexistent/docker.sock");
    EXPECT_FALSE(drive(absent.pull_image(prefix, "apps/busybox:1", user, password)));
    EXPECT_TRUE(capture.lines().back().starts_with(
        "ERROR: Unexpected error while pulling image apps/busybox:1: DockerError { kind: Connect, "))
        << capture.lines().back();
}

}  // namespace
