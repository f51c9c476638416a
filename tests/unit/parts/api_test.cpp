// The cloud API operations against the shared fake cloud, with real TLS through the test CA.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "parts/api/add_build_log/add_build_log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/authenticate.hpp"
#include "parts/fake_cloud.hpp"

namespace api = velkari::parts::api;
namespace fs = std::filesystem;
namespace json = boost::json;
using velkari::testing::answer;
using velkari::testing::FakeCloud;
using velkari::testing::RecordedRequest;
using velkari::testing::run;
using velkari::testing::TargetCapture;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The Host header of requests to the fake cloud: the test build's API base URL without its scheme.
std::string host_header() {
    return std::string(velkari::build::api_base_url).substr(std::string_view("https://").size());
}

const std::string unknown_auth = "QRV-E10002 - Unhandled/unknown authentication error.";
const std::string api_target = "velkari::parts::api";
const std::string build_target = "velkari::parts::api::add_build_log";

// The architecture this test program runs as (under qemu, the emulated one), in the cloud's names:
// the agent reports the architecture it was built for, the same build's.
std::string own_architecture() {
    utsname names{};
    EXPECT_EQ(uname(&names), 0);
    const std::string machine = names.machine;
    if (machine == "aarch64") return "arm64";
    if (machine == "x86_64") return "amd64";
    return "unknown machine " + machine;
}

std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

json::object dropped() {
    json::object a;
    a["drop"] = true;
    return a;
}

// One agent: its own configuration file and its own records on the fake cloud.
class CloudApi : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / velkari::testing::unique_agent_id("api-test");
        fs::create_directories(dir_);
        settings_.config_path = dir_ / "default.yml";
        use_agent(velkari::testing::unique_agent_id("api"), "secret-1");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void use_agent(const std::string& id, const std::string& secret) {
        id_ = id;
        write_config("agent_id: " + id + "\nagent_secret: \"" + secret + "\"\n");
        cloud_ = std::make_unique<FakeCloud>(id);
    }
    void write_config(const std::string& text) { std::ofstream(settings_.config_path) << text; }

    api::AgentApi client() { return api::AgentApi::new_(settings_); }

    // Header lines an authenticated request must carry, after Host.
    Headers authenticated_headers(std::optional<std::size_t> length) {
        Headers h{{"Host", host_header()},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Agent-Id", id_},
                  {"Agent-Secret", "secret-1"}};
        if (length) h.emplace_back("Content-Length", std::to_string(*length));
        return h;
    }

    fs::path dir_;
    api::ApiSettings settings_;
    std::string id_;
    std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(CloudApi, AuthenticatedRequestsCarryTheirHeadersInOrderAndCompactBodies) {
    ASSERT_TRUE(run(client().get_device_programs()));
    ASSERT_TRUE(run(api::add_log_to_build_deployment("b-1", "Pulling \"image\" é", false, settings_)));
    ASSERT_TRUE(run(api::mark_build_deployment_as_failed("b-2", settings_)));
    ASSERT_TRUE(run(api::mark_build_deployment_as_completed("b-3", settings_)));
    run(client().notify_relay_changes_completed());

    struct Expected {
        std::string method, path, body;
        bool has_body;
    };
    const Expected expected[] = {
        {"GET", "/agent/authenticated/programs", "", false},
        {"POST", "/agent/authenticated/builds/add-log",
         R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] Pulling \"image\" é"})", true},
        {"POST", "/agent/authenticated/builds/set-status/failed", R"({"buildId":"b-2"})", true},
        {"POST", "/agent/authenticated/builds/set-status/completed", R"({"buildId":"b-3"})", true},
        {"POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed", "", true},
    };
    auto seen = cloud_->requests();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].path, expected[i].path);
        EXPECT_EQ(seen[i].body, expected[i].body);
        auto length = expected[i].has_body ? std::optional(expected[i].body.size()) : std::nullopt;
        EXPECT_EQ(seen[i].headers, authenticated_headers(length));
    }
}

TEST_F(CloudApi, EveryOperationReadsTheConfigurationAfresh) {
    ASSERT_TRUE(run(client().get_device_programs()));
    auto first = std::move(cloud_);
    use_agent(velkari::testing::unique_agent_id("api-renamed"), "secret-1");
    ASSERT_TRUE(run(client().get_device_programs()));
    ASSERT_TRUE(run(api::authenticate_to_cloud(settings_, {})));
    auto seen = cloud_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers[3], (std::pair<std::string, std::string>{"Agent-Id", id_}));
    EXPECT_NE(seen[1].body.find("\"agentId\":\"" + id_ + "\""), std::string::npos);
    EXPECT_EQ(first->requests().size(), 1u);
}

TEST_F(CloudApi, SecretWithALineBreakFailsAuthenticatedRequestsWithoutLeakingIt) {
    const std::string secret = "top\nsecret-value";
    write_config("agent_id: " + id_ + "\nagent_secret: \"top\\nsecret-value\"\n");
    TargetCapture capture;
    EXPECT_FALSE(run(client().get_device_programs()));
    EXPECT_FALSE(run(api::mark_build_deployment_as_completed("b", settings_)));
    EXPECT_FALSE(run(api::add_log_to_build_deployment("b", "m", true, settings_)));
    run(client().notify_relay_changes_completed());
    EXPECT_TRUE(cloud_->requests().empty());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{api_target + " ERROR: Error: " + unknown_auth});

    // The authentication body carries the secret as escaped JSON text, so it still goes out.
    capture.clear();
    ASSERT_TRUE(run(api::authenticate_to_cloud(settings_, {})));
    auto seen = cloud_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].body.find(R"("agentSecret":"top\nsecret-value")"), std::string::npos);
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
    }
}

TEST_F(CloudApi, ProgramListAnswers) {
    json::value programs = json::parse(
        R"({"programs":[{"id":"p1","name":"One","hardRealtime":true,"extra":1},{"id":"p2","name":"Two","hardRealtime":false}]})");
    struct Case {
        const char* name;
        json::object answer;
        std::optional<std::size_t> count;  // nothing: no list
        std::string line;                  // the one error line, if any
    };
    const Case cases[] = {
        {"two programs", answer(200, programs), 2, ""},
        {"empty list is a list", answer(200, json::parse(R"({"programs":[]})")), 0, ""},
        {"program without hardRealtime", answer(200, json::parse(R"({"programs":[{"id":"p","name":"n"}]})")),
         std::nullopt, "Could not decode the device's program list: a program lacks boolean field `hardRealtime`"},
        {"not JSON", answer(200, "<html>"), std::nullopt,
         "Could not decode the device's program list: not JSON: syntax error"},
        {"401 with message", answer(401, json::parse(R"({"message":"Agent unknown"})")), std::nullopt,
         "Error: Agent unknown"},
        {"401 without message", answer(401, "nope"), std::nullopt, "Error: " + unknown_auth},
        {"201 is a refusal", answer(201, programs), std::nullopt, "Error: " + unknown_auth},
        {"204 is a refusal", answer(204), std::nullopt, "Error: " + unknown_auth},
        {"500", answer(500, "boom"), std::nullopt, "Error: " + unknown_auth},
        {"connection dropped", dropped(), std::nullopt, "Error: " + unknown_auth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->script("GET", "/agent/authenticated/programs", json::array{c.answer});
        TargetCapture capture;
        auto list = run(client().get_device_programs());
        ASSERT_EQ(list.has_value(), c.count.has_value());
        if (list) {
            EXPECT_EQ(list->size(), *c.count);
        }
        std::vector<std::string> lines;
        if (!c.line.empty()) lines.push_back(api_target + " ERROR: " + c.line);
        EXPECT_EQ(capture.lines(), lines);
    }
    cloud_->script("GET", "/agent/authenticated/programs", json::array{answer(200, programs)});
    auto list = run(client().get_device_programs());
    ASSERT_TRUE(list && list->size() == 2);
    EXPECT_EQ((*list)[0].id, "p1");
    EXPECT_EQ((*list)[0].name, "One");
    EXPECT_TRUE((*list)[0].hard_realtime);
    EXPECT_FALSE((*list)[1].hard_realtime);
}

TEST_F(CloudApi, BuildLogLinesAndTheirFollowUp) {
    const std::string add_log = "/agent/authenticated/builds/add-log";
    const std::string failed = "/agent/authenticated/builds/set-status/failed";
    struct Case {
        const char* name;
        bool is_error;
        json::object add_log_answer;
        json::object failed_answer;
        bool success;
        std::vector<std::string> paths;
        std::vector<std::string> lines;
    };
    const std::string info = build_target + " INFO: ";
    const std::string error = build_target + " ERROR: ";
    const Case cases[] = {
        {"info line accepted",
         false,
         answer(200),
         answer(200),
         true,
         {add_log},
         {info + "Informed cloud of build log message: Pulling"}},
        {"error line accepted closes the build",
         true,
         answer(200),
         answer(200),
         true,
         {add_log, failed},
         {info + "Informed cloud of build log message: Pulling", info + "Informed cloud of build deployment failure."}},
        {"closing refused is only logged",
         true,
         answer(200),
         answer(500, "no build"),
         true,
         {add_log, failed},
         {info + "Informed cloud of build log message: Pulling",
          error + "Could not inform cloud of build deployment failure; 500, no build."}},
        {"closing unreachable is silent",
         true,
         answer(200),
         dropped(),
         true,
         {add_log, failed},
         {info + "Informed cloud of build log message: Pulling"}},
        {"error line refused does not close the build",
         true,
         answer(500, "boom"),
         answer(200),
         true,
         {add_log},
         {error + "Could not inform cloud of build log message; 500, boom: Pulling"}},
        {"401 is a refusal like any other",
         false,
         answer(401, R"({"message":"no"})"),
         answer(200),
         true,
         {add_log},
         {error + "Could not inform cloud of build log message; 401, {\"message\":\"no\"}: Pulling"}},
        {"204 is a refusal",
         false,
         answer(204),
         answer(200),
         true,
         {add_log},
         {error + "Could not inform cloud of build log message; 204, : Pulling"}},
        {"unreachable is a silent failure", true, dropped(), answer(200), false, {add_log}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_ = std::make_unique<FakeCloud>(id_);
        cloud_->script("POST", add_log, json::array{c.add_log_answer});
        cloud_->script("POST", failed, json::array{c.failed_answer});
        TargetCapture capture;
        auto report = run(api::add_log_to_build_deployment("build-7", "Pulling", c.is_error, settings_));
        EXPECT_EQ(report.has_value(), c.success);
        EXPECT_EQ(capture.lines(), c.lines);
        auto seen = cloud_->requests();
        ASSERT_EQ(seen.size(), c.paths.size());
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].path, c.paths[i]);
        EXPECT_EQ(seen[0].body, std::string(R"({"buildId":"build-7","buildLogType":")") +
                                    (c.is_error ? "error" : "info") + R"(","message":"[Agent] Pulling"})");
        if (seen.size() == 2) {
            EXPECT_EQ(seen[1].body, R"({"buildId":"build-7"})");
        }
    }
}

TEST_F(CloudApi, ClosingABuild) {
    using Mark = velkari::support::async::awaitable<api::BuildReport> (*)(std::string, api::ApiSettings);
    struct Case {
        const char* name;
        Mark mark;
        const char* path;
        json::object answer;
        bool success;
        std::string line;
    };
    const std::string info = build_target + " INFO: ";
    const std::string error = build_target + " ERROR: ";
    const char* failed = "/agent/authenticated/builds/set-status/failed";
    const char* completed = "/agent/authenticated/builds/set-status/completed";
    const Case cases[] = {
        {"failed, accepted", &api::mark_build_deployment_as_failed, failed, answer(200), true,
         info + "Informed cloud of build deployment failure."},
        {"completed, accepted", &api::mark_build_deployment_as_completed, completed, answer(200), true,
         info + "Informed cloud of build deployment completion."},
        {"completed, refused", &api::mark_build_deployment_as_completed, completed, answer(500, "down"), true,
         error + "Could not inform cloud of build deployment completion; 500, down."},
        {"completed, 201", &api::mark_build_deployment_as_completed, completed, answer(201, "made"), true,
         error + "Could not inform cloud of build deployment completion; 201, made."},
        {"failed, unreachable", &api::mark_build_deployment_as_failed, failed, dropped(), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->script("POST", c.path, json::array{c.answer});
        TargetCapture capture;
        auto report = run(c.mark("build-9", settings_));
        EXPECT_EQ(report.has_value(), c.success);
        EXPECT_EQ(capture.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_F(CloudApi, RelayChangesNotification) {
    const char* path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
    struct Case {
        json::object answer;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {answer(200),
         {api_target + " INFO: Informed cloud that the latest relay configuration requests have been met."}},
        {answer(204), {api_target + " ERROR: " + unknown_auth}},
        {answer(500), {api_target + " ERROR: " + unknown_auth}},
        {dropped(), {}},
    };
    for (const auto& c : cases) {
        cloud_->script("POST", path, json::array{c.answer});
        TargetCapture capture;
        run(client().notify_relay_changes_completed());
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

// Authentication with device facts read from files the test owns.
class Authentication : public CloudApi {
protected:
    void SetUp() override {
        CloudApi::SetUp();
        facts_dir_ = dir_ / "facts";
        fs::create_directories(facts_dir_ / "boot");
        write(facts_dir_ / "ostype", "Linux\n");
        // Four logical processors on two physical cores.
        std::string cpuinfo;
        for (int i = 0; i < 4; ++i)
            cpuinfo += "processor\t: " + std::to_string(i) +
                       "\nvendor_id\t: TestVendor\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i % 2) + "\n\n";
        write(facts_dir_ / "cpuinfo", cpuinfo);
        write(facts_dir_ / "etc-machine-id", "0123456789abcdef\n");
        sources_.ostype = facts_dir_ / "ostype";
        sources_.cpuinfo = facts_dir_ / "cpuinfo";
        sources_.cpu_sysfs = facts_dir_ / "no-sysfs";
        sources_.machine_id_files = {facts_dir_ / "dbus-machine-id", facts_dir_ / "etc-machine-id"};
        sources_.boot_dir = facts_dir_ / "boot";
        release_ = shell("uname -r");
        // The release as uname prints it ends with a line feed; the file name does not.
        kernel_config_ = sources_.boot_dir / ("config-" + release_.substr(0, release_.size() - 1));
        write(kernel_config_, "CONFIG_A=y\n# é\n");
    }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    std::optional<api::ApiSocketCreds> authenticate() { return run(api::authenticate_to_cloud(settings_, sources_)); }

    fs::path facts_dir_;
    velkari::parts::system_info::FactSources sources_;
    std::string release_;  // with its line feed, as uname prints it
    fs::path kernel_config_;
};

TEST_F(Authentication, SendsTheFactsAsASortedCompactBodyWithOnlyTwoHeaders) {
    TargetCapture capture;
    auto creds = authenticate();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->channel, "persistent/agent-" + id_);
    EXPECT_EQ(creds->token, "token-" + id_);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});

    // Computed independently of the agent: HMAC-SHA256 over cores, vendor and the file with its line feed.
    std::string digest = shell("printf '2TestVendor0123456789abcdef\\n' | openssl dgst -sha256 -hmac '" +
                               std::string(velkari::build::machine_id_key) + "' | sed 's/^.*= //'");
    digest.pop_back();
    ASSERT_EQ(digest.size(), 64u);
    std::string uname_all = shell("uname -a");
    ASSERT_EQ(uname_all.back(), '\n');

    std::string expected = "{\"agentId\":" + json::serialize(json::string(id_)) +
                           ",\"agentSecret\":\"secret-1\",\"agentVersion\":\"1.0.18\"," + "\"architecture\":\"" +
                           own_architecture() + "\"," + "\"deviceInfo\":" + json::serialize(json::string(uname_all)) +
                           ",\"kernelConfig\":\"CONFIG_A=y\\n# é\\n\",\"machineId\":\"" + digest +
                           "\",\"operatingSystem\":\"linux\"}";
    auto seen = cloud_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/agent/authenticate");
    EXPECT_EQ(seen[0].body, expected);
    EXPECT_EQ(seen[0].headers, (Headers{{"Host", host_header()},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"},
                                        {"Content-Length", std::to_string(expected.size())}}));
}

TEST_F(Authentication, MissingFactsAreSentEmptyWithADebugLine) {
    struct Case {
        const char* name;
        std::string uname;
        std::string line;
    };
    const Case cases[] = {
        {"no kernel configuration", "uname", "Kernel config not found"},
        {"uname cannot start", (facts_dir_ / "no-uname").string(),
         "Error fetching uname info: could not start " + (facts_dir_ / "no-uname").string() +
             ": No such file or directory"},
    };
    fs::remove(kernel_config_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_ = std::make_unique<FakeCloud>(id_);
        sources_.uname = c.uname;
        TargetCapture capture;
        ASSERT_TRUE(authenticate());
        EXPECT_EQ(capture.lines(), std::vector<std::string>{api_target + " DEBUG: " + c.line});
        auto body = json::parse(cloud_->requests().at(0).body).as_object();
        EXPECT_EQ(body.at("kernelConfig"), "");
        EXPECT_EQ(body.at("deviceInfo") == "", c.uname != "uname");
    }
}

TEST_F(Authentication, EachAnswerYieldsCredentialsOrNothingWithOnlyDebugLines) {
    json::value good = json::parse(R"({"commandAndControlChannel":{"channel":"c-1","token":"t-1"},"other":true})");
    const std::string decode = api_target + " DEBUG: Could not decode the cloud's answer to authentication: ";
    const std::string refusal = api_target + " DEBUG: Could not decode the cloud's refusal of authentication: ";
    auto refused = [](int status) {
        return api_target + " DEBUG: Error: " + std::to_string(status) + ", " + unknown_auth +
               ". Dest: " + velkari::build::api_base_url;
    };
    struct Case {
        const char* name;
        json::object answer;
        bool creds;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"credentials", answer(200, good), true, {}},
        {"200 without token",
         answer(200, json::parse(R"({"commandAndControlChannel":{"channel":"c"}})")),
         false,
         {decode + "missing text field `token`"}},
        {"200 not JSON", answer(200, "welcome"), false, {decode + "not JSON: syntax error"}},
        {"401 with message",
         answer(401, json::parse(R"({"message":"Wrong secret"})")),
         false,
         {api_target + " DEBUG: Error: Wrong secret"}},
        {"401 without message",
         answer(401, json::parse(R"({"error":"x"})")),
         false,
         {refusal + "missing text field `message`"}},
        {"500", answer(500, "boom"), false, {refused(500)}},
        {"201 is a refusal", answer(201, good), false, {refused(201)}},
        {"204 is a refusal", answer(204), false, {refused(204)}},
        {"connection dropped", dropped(), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->script("POST", "/agent/authenticate", json::array{c.answer});
        TargetCapture capture;
        auto creds = authenticate();
        EXPECT_EQ(creds.has_value(), c.creds);
        if (creds) {
            EXPECT_EQ(creds->channel, "c-1");
            EXPECT_EQ(creds->token, "t-1");
        }
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

TEST_F(Authentication, FatalConfigurationAndSystemCases) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::string config;
        std::string ostype;
        std::string message;
    };
    const Case cases[] = {
        {"no secret", "agent_id: a\n", "Linux\n",
         "Error: QRV-E10009 - The configuration YAML file is missing the Agent secret key."},
        {"no id", "agent_secret: s\n", "Linux\n",
         "Error: QRV-E10008 - The configuration YAML file is missing the agent ID key."},
        {"unknown system", "agent_id: a\nagent_secret: s\n", "FreeBSD\n",
         "Error: QRV-E10004 - The operating system is compatible to run the binary but not compatible to proceed "
         "with Quorvel. You had FreeBSD."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.config);
        write(sources_.ostype, c.ostype);
        EXPECT_EXIT((velkari::testing::remove_at_fatal_error(dir_), authenticate()), ::testing::ExitedWithCode(1),
                    c.message);
    }
}

// The one slow test: a cloud that never answers in time.
TEST_F(Authentication, GivesUpAfterThirtySecondsWithoutALine) {
    json::object late = answer(200, json::parse(R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"));
    late["delay"] = 45;
    cloud_->script("POST", "/agent/authenticate", json::array{late});
    TargetCapture capture;
    EXPECT_FALSE(authenticate());
    EXPECT_EQ(cloud_->requests().size(), 1u);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(api_target + " "), std::string::npos) << line;
}

}  // namespace
