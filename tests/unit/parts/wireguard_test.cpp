// The cloud-link refresh against the shared fake cloud, with the system tools replaced by a
// scripted command runner (the real tools act on the machine's network; tests/e2e/test_wireguard.py
// runs them inside network namespaces of its own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "parts/cc/wireguard.hpp"
#include "parts/fake_cloud.hpp"
#include "support/codec/base64.hpp"
#include "support/run_coroutine.hpp"

namespace api = velkari::parts::api;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace si = velkari::parts::system_info;
using namespace std::chrono_literals;
using namespace velkari::parts::cc;
using velkari::support::async::awaitable;
using velkari::support::codec::base64_encode;
using velkari::testing::answer;
using velkari::testing::FakeCloud;
using velkari::testing::run;
using velkari::testing::TargetCapture;

namespace {

// Each prefix is a log target plus one space, so a test can build a whole expected line by joining
// prefix, level and message, as in "velkari::parts::cc INFO: ...".
const std::string cc = "velkari::parts::cc ";
const std::string wg = "velkari::parts::cc::wireguard ";
const std::string apit = "velkari::parts::api ";

const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string psk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
// Built from `key` and `psk`, so it has to stay below them: constants at namespace scope in one
// source file are initialised from top to bottom, and an earlier place would join strings that are
// not constructed yet.
const std::string config_text =
    "[Interface]\nPrivateKey = " + key +
    "\nAddress = 10.77.0.2/24\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = " +
    psk + "\nAllowedIPs = 10.77.0.1/32\n";

// Takes the field's text already encoded and does not check it, which lets a test hand the refresh
// broken base64 inside an otherwise good 200 answer.
json::object config_answer(const std::string& base64) {
    json::object body;
    body["wireguardConfigFile"] = base64;
    return answer(200, body);
}

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison and not as an exception.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask drops the file-type bits and keeps the permission, set-id and sticky bits. `st` starts
// zeroed, so a failed stat gives mode 0, which cannot pass for 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A scripted outcome per command line ("ip link show quorvel0"); unscripted commands succeed
// silently. Records every command it is asked to run, in order.
class Tools {
public:
    using Outcome = std::expected<si::CommandOutput, std::string>;

    // The line must equal the arguments joined by single spaces; with any difference the command
    // counts as unscripted and succeeds. A second call for the same line replaces the first, which
    // is how tests override the defaults from `SetUp`. It takes no lock, so scripts are set before
    // the refresh starts.
    void script(const std::string& line, Outcome outcome) { outcomes_[line] = std::move(outcome); }
    // Error output comes before standard output in the parameters, because most scripts only need
    // the former; a command with output passes "" in between. The result is a process that ran and
    // ended, whatever its status.
    static Outcome exits(int status, std::string err = "", std::string out = "") {
        si::CommandOutput o;
        o.exited = true;
        o.status = status;
        o.out = std::move(out);
        o.err = std::move(err);
        return o;
    }
    // The error arm of `Outcome`: the process never ran, so there is no status or output, only the
    // reason. The refresh has to treat this apart from a non-zero exit.
    static Outcome cannot_start(std::string why) { return std::unexpected(std::move(why)); }

    // The returned callable holds a pointer to this object, so the `Tools` must outlive it. `argv`
    // is taken by value and so lives in the coroutine's frame across the wait. `each` is a delay
    // for every command, used to stretch a refresh over time.
    CommandRunner runner(std::chrono::milliseconds each = 0ms) {
        return [this, each](std::vector<std::string> argv) -> awaitable<Outcome> {
            std::string line;
            // The separator goes in only once the line has text, so {"ip", "link", "show",
            // "quorvel0"} becomes "ip link show quorvel0" with no leading space.
            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
            {
                // Recorded before the wait, so `ran()` gives the order in which commands started.
                // The inner scope releases the mutex before the coroutine suspends; holding it
                // across `co_await` could block another command on the same thread.
                std::lock_guard lock(mutex_);
                ran_.push_back(line);
            }
            if (each > 0ms) co_await velkari::support::async::sleep_for(each);
            std::lock_guard lock(mutex_);
            auto it = outcomes_.find(line);
            // The outcome is copied out, not moved, so one script answers the same command as
            // often as it is run.
            co_return it == outcomes_.end() ? exits(0) : it->second;
        };
    }
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Outcome> outcomes_;
    std::vector<std::string> ran_;
};

const std::string routes_json = R"([{"dst":"default","gateway":"192.168.77.2","dev":"veth0","protocol":"static"},)"
                                R"({"dst":"192.168.77.0/24","dev":"veth0","scope":"link"}])";
// What the refresh must send for `routes_json`: `dst` becomes `destination`, `dev` becomes
// `device`, `protocol` and `scope` are dropped, and a route without a gateway gets an explicit
// null. The test compares text, so the field order and the lack of spaces count too.
const std::string routes_pushed =
    R"({"localRouteTable":[{"destination":"default","gateway":"192.168.77.2","device":"veth0"},)"
    R"({"destination":"192.168.77.0/24","gateway":null,"device":"veth0"}]})";

// These lines serve both as script keys and as expected entries of `ran()`, so they must match the
// arguments the refresh passes, word for word.
const std::string route_cmd = "ip --json route list";
const std::string check_cmd = "ip link show quorvel0";
const std::string down_cmd = "sudo wg-quick down quorvel0";
const std::string up_cmd = "sudo wg-quick up quorvel0";
const std::string sysctl_cmd = "sudo sysctl net.ipv4.ip_forward=1";

const std::string local_state_path = "/agent/authenticated/local-state";
const std::string config_path = "/agent/authenticated/cloud-link/config";
const std::string notify_path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// Sets up the case where everything succeeds: readable routes, no interface yet and a valid
// configuration. Each test then changes only the script or setting it is about before it calls
// `refresh()`, and checks three records afterwards: commands run, requests received and lines
// logged.
class CloudLink : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / velkari::testing::unique_agent_id("wg-test");
        // The `wireguard` directory has to exist beforehand, since writing the configuration does
        // not create missing parents; one test below relies on that to make the write fail.
        fs::create_directories(dir_ / "wireguard");
        id_ = velkari::testing::unique_agent_id("wg");
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before anything reads it. It carries the same id that the fake cloud is given next.
        std::ofstream(dir_ / "default.yml") << "agent_id: " << id_ << "\nagent_secret: \"secret-wg\"\n";
        cloud_ = std::make_unique<FakeCloud>(id_);
        settings_.api.config_path = dir_ / "default.yml";
        settings_.config_file = dir_ / "wireguard" / "quorvel0.conf";
        settings_.pause = 10ms;
        settings_.run = tools_.runner();
        settings_.now = [] { return std::chrono::system_clock::from_time_t(12 * 3600); };  // 12:00 UTC
        tools_.script(route_cmd, Tools::exits(0, "", routes_json));
        // Exit status 1 from the check means the interface is absent, so by default no `wg-quick
        // down` is expected in the list of commands.
        tools_.script(check_cmd, Tools::exits(1, "Device \"quorvel0\" does not exist.\n"));
        cloud_->script("GET", config_path, {config_answer(base64_encode(config_text))});
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Blocks until the coroutine has ended, so the checks after it see the finished state.
    // `settings_` is read at this call; changes to it must come first.
    void refresh() {
        run([this] { return get_latest_wireguard_config(settings_); });
    }

    // Reduces each request to "METHOD path" in order of arrival, so one comparison covers which
    // requests were made, their order and the absence of others.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : cloud_->requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    // The capture's lines that are not the HTTP or engine clients' own.
    std::vector<std::string> lines() {
        // The `cc` prefix also matches the `cc::wireguard` target. Tests that look for leaked keys
        // use `capture_.lines()` instead, because a leak in a client's own line would be filtered
        // out here.
        std::vector<std::string> out;
        for (auto& line : capture_.lines())
            if (line.starts_with("velkari::parts::cc") || line.starts_with("velkari::parts::api")) out.push_back(line);
        return out;
    }

    fs::path dir_;
    std::string id_;
    std::unique_ptr<FakeCloud> cloud_;
    // Declared before `settings_`, whose `run` points into it: members are destroyed in reverse
    // order, so the runner goes first.
    Tools tools_;
    CloudLinkSettings settings_;
    TargetCapture capture_;
};

}  // namespace

// wg-quick leaves a wireguard-go daemon behind: any descriptor of the agent it inherited (Asio's
// sockets are not close-on-exec) would stay open as long as the interface lives.
TEST(ChildProcesses, InheritNoDescriptorButTheStandardOnes) {
    const int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    // A number below 3 would mean that a standard descriptor was closed in the test process, and
    // the listing could then not tell the leaked one from those the child should have.
    ASSERT_GE(leaky, 3);
    auto listed = run([] {
        // The shell replaces `$$` with its own process id, so the listing shows the descriptors of
        // the child that was started and not those of the test process.
        std::vector<std::string> argv{"sh", "-c", "ls /proc/$$/fd"};
        return si::run_command_async(std::move(argv));
    });
    ::close(leaky);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_TRUE(listed->succeeded());
    // The exact text matters: an inherited descriptor would add a line of its own, such as "3".
    EXPECT_EQ(listed->out, "0\n1\n2\n");
}

TEST(QuietWindow, RunsFromFiveOClockUpToAndIncludingTwoMinutesFiftyNineInLocalTime) {
    const char* saved = std::getenv("TZ");
    // The value is copied because `setenv` may invalidate the pointer from `getenv`. Afterwards
    // `saved` only tells whether the variable was set at all.
    const std::string previous = saved ? saved : "";
    // Day 19000 after the epoch plus a time of day in UTC. For example, `at(5, 2, 59)` is 18179
    // seconds into that day.
    auto at = [](int h, int m, int s) {
        return std::chrono::system_clock::from_time_t(86400 * 19000 + h * 3600 + m * 60 + s);
    };

    ::setenv("TZ", "UTC0", 1);
    // With the zone at UTC the arguments are the local time. The checks sit on both edges:
    // 04:59:59 is out and 05:00:00 in, 05:02:59 is in and 05:03:00 out. 17:01 would pass if the
    // hour were read on a twelve-hour clock.
    EXPECT_FALSE(in_quiet_window(at(4, 59, 59)));
    EXPECT_TRUE(in_quiet_window(at(5, 0, 0)));
    EXPECT_TRUE(in_quiet_window(at(5, 1, 0)));
    EXPECT_TRUE(in_quiet_window(at(5, 2, 59)));
    EXPECT_FALSE(in_quiet_window(at(5, 3, 0)));
    EXPECT_FALSE(in_quiet_window(at(17, 1, 0)));

    // Two hours east of UTC: 03:01 UTC is 05:01 local time.
    ::setenv("TZ", "<+02>-2", 1);
    // POSIX zone strings count hours west of UTC, so "-2" lies east. 03:01 UTC is then 05:01 local
    // and inside, while 05:01 UTC is 07:01 local and outside, which a check on UTC hours would get
    // the wrong way round.
    EXPECT_TRUE(in_quiet_window(at(3, 1, 0)));
    EXPECT_FALSE(in_quiet_window(at(5, 1, 0)));
    EXPECT_FALSE(in_quiet_window(at(3, 3, 0)));

    // Unset and empty are different states for TZ, so an originally missing variable is removed
    // and not set to "". `tzset` then makes the C library take up the old zone for the tests that
    // follow in this process.
    if (saved) ::setenv("TZ", previous.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(ToolErrorDetail, KeepsEveryRecordOnOneLine) {
    // With nothing to redact, the results show only how lines are joined and bytes repaired.
    const Secrets none;
    EXPECT_EQ(tool_error_detail("wg-quick: `quorvel0' already exists\n", none), "wg-quick: `quorvel0' already exists");
    EXPECT_EQ(tool_error_detail("[#] false\nthe reason\n\n", none), "[#] false; the reason");
    // A CR LF pair, a lone CR and a lone LF each end a line, and empty lines are skipped, so the
    // blank line between c and d leaves no "; ; " behind.
    EXPECT_EQ(tool_error_detail("a\r\nb\rc\n\nd", none), "a; b; c; d");
    EXPECT_EQ(tool_error_detail("", none), "");
    EXPECT_EQ(tool_error_detail("\n", none), "");
    // The byte 0xff cannot occur in UTF-8; it is replaced by U+FFFD, whose encoding is EF BF BD,
    // so the log line stays valid text.
    EXPECT_EQ(tool_error_detail("bad \xff byte\n", none), "bad \xEF\xBF\xBD byte");
}

TEST(ToolErrorDetail, RedactsTheKeysOfTheConfigurationAsTheToolsEchoThem) {
    Secrets secrets;
    // The private key line is awkward on purpose: CR LF ending, indentation, lower-case name,
    // extra spaces and a trailing comment. The value to remember is just "not A valid key";
    // keeping the comment or the padding would make the search below miss it.
    secrets.add_from_config("[Interface]\r\n privatekey=  not A valid key  # comment\n[Peer]\nPresharedKey = " + psk +
                            "\nPublicKey = pub\n");
    // The tools may echo a value as written or with its spaces squeezed out, so both forms must be
    // found. The preshared key stands alone on its line, which shows that redaction goes by value
    // and not by field name. The public key is no secret and stays readable.
    const std::string echoed = "Key is not the correct length or format: `not A valid key'\n"
                               "Line unrecognized: `PrivateKey=notAvalidkey'\n" +
                               psk + "\npub\n";
    EXPECT_EQ(tool_error_detail(echoed, secrets),
              "Key is not the correct length or format: `[redacted]'; Line unrecognized: `PrivateKey=[redacted]'; "
              "[redacted]; pub");
}

TEST(WritePrivateFile, ReplacesTheFileWholeWithOwnerOnlyMode) {
    const fs::path dir = fs::temp_directory_path() / velkari::testing::unique_agent_id("wg-file");
    fs::create_directories(dir);
    const fs::path file = dir / "quorvel0.conf";
    // The old file is made readable to others, so the later check for 0600 proves that its mode is
    // not carried over.
    std::ofstream(file) << "old content";
    ::chmod(file.c_str(), 0644);
    struct stat before {};
    ::stat(file.c_str(), &before);

    // The bytes include a NUL and one that is not valid UTF-8. The length is passed explicitly,
    // because building the string from the pointer alone would stop at the NUL; the minus one
    // leaves out the literal's own terminator.
    const char raw[] = "new\0content\xff\n";
    const std::string bytes(raw, sizeof raw - 1);
    ASSERT_TRUE(write_private_file(file, bytes).has_value());
    EXPECT_EQ(read(file), bytes);
    EXPECT_EQ(mode_of(file), 0600u);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, not rewritten in place
    // Exactly one entry in the directory: no temporary file is left beside the new one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

    // A missing parent directory comes back as an error value, and its text must name the path so
    // that the log line is of use.
    auto missing = write_private_file(dir / "absent" / "quorvel0.conf", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("absent"), std::string::npos) << missing.error();
    fs::remove_all(dir);
}

TEST(ConfigResponse, DecodesTheFieldAndNeverQuotesTheBody) {
    // The field comes back as it was sent, still in base64, and unknown fields are ignored.
    // Turning it into the file's bytes is a later step with a failure of its own.
    EXPECT_EQ(decode_wireguard_config_response(R"({"wireguardConfigFile":"abc=","other":1})").value(), "abc=");
    auto missing = decode_wireguard_config_response(R"({"wireguardConfig":"c2VjcmV0"})");
    ASSERT_FALSE(missing.has_value());
    // Comparing the whole message shows that it names the expected field and quotes nothing from
    // the answer, which could hold key material. The text that is not JSON is held to the same
    // rule below.
    EXPECT_EQ(missing.error(), "missing text field `wireguardConfigFile`");
    auto not_text = decode_wireguard_config_response(R"({"wireguardConfigFile":7})");
    EXPECT_FALSE(not_text.has_value());
    auto not_json = decode_wireguard_config_response("c2VjcmV0 {");
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error().find("c2VjcmV0"), std::string::npos);
}

TEST_F(CloudLink, FirstRefreshWithoutInterfaceWritesTheFileBringsItUpAndNotifies) {
    refresh();
    // The whole order of a good refresh: routes are read for the push, the configuration is
    // fetched, the interface is checked, the file is written, and only then does the interface
    // come up. The notification is last, since it tells the cloud that the change is in effect.
    EXPECT_EQ(tools_.ran(), (std::vector<std::string>{route_cmd, check_cmd, up_cmd, sysctl_cmd}));
    EXPECT_EQ(read(settings_.config_file), config_text);
    EXPECT_EQ(mode_of(settings_.config_file), 0600u);
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"POST " + local_state_path, "GET " + config_path, "POST " + notify_path}));
    auto requests = cloud_->requests();
    EXPECT_EQ(requests[0].body, routes_pushed);
    EXPECT_EQ(requests[2].body, "");
    // The list is compared whole, so an extra, missing or reordered line fails the test.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           cc + "INFO: Initiating request to get latest Wireguard config.",
                           wg + "INFO: Informed cloud of local system state.",
                           cc + "INFO: Bringing down interface quorvel0",
                           wg + "INFO: Could not find interface quorvel0 to bring down.",
                           cc + "INFO: Wireguard interface configuration file updated successfully",
                           cc + "INFO: Bringing up interface quorvel0",
                           cc + "INFO: Ensuring packet forwarding is enabled",
                           wg + "INFO: Kernel packet forwarding enabled",
                           cc + "INFO: Wireguard interface restarted successfully",
                           apit + "INFO: Informed cloud that the latest relay configuration requests have been met.",
                       }));
    // Goes over the unfiltered capture, so the HTTP and engine clients' lines are covered as well.
    // The configuration must not appear in its encoded form either, as that gives away the key
    // just as plainly.
    for (const auto& line : capture_.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find(base64_encode(config_text)), std::string::npos) << line;
    }
}

TEST_F(CloudLink, FailingToolsGiveOneLineWithTheirErrorOutputAndTheKeysRedacted) {
    // Status 0 means the interface exists, which is what makes the refresh run `wg-quick down`.
    tools_.script(check_cmd, Tools::exits(0));
    tools_.script(down_cmd, Tools::exits(1, "[#] wg showconf quorvel0\nLine unrecognized: `PrivateKey=" + key + "'\n"));
    tools_.script(up_cmd, Tools::exits(1, "wg-quick: `quorvel0' already exists\n"));
    refresh();
    // A failed `down` does not stop the sequence: `up` and the forwarding command still run, and
    // the failure is reported at the end.
    EXPECT_EQ(tools_.ran(), (std::vector<std::string>{route_cmd, check_cmd, down_cmd, up_cmd, sysctl_cmd}));
    auto all = lines();
    EXPECT_NE(
        std::find(all.begin(), all.end(),
                  wg + "ERROR: QRV-E10012 - Could not bring down the Wireguard interface.. [#] wg showconf quorvel0; "
                       "Line unrecognized: `PrivateKey=[redacted]'"),
        all.end());
    EXPECT_EQ(all.back(), cc + "ERROR: Could not restart the local Wireguard interface");
    // Counted from the end: after the failed `up` come the line announcing packet forwarding, the
    // line that it is enabled and the final error, which puts this one fourth from last.
    EXPECT_EQ(
        all[all.size() - 4],
        wg + "ERROR: QRV-E10013 - Could not bring up the Wireguard interface.. wg-quick: `quorvel0' already exists");
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"POST " + local_state_path, "GET " + config_path}));  // no notification
    for (const auto& line : capture_.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(CloudLink, ToolsThatCannotStartAreReportedWithTheReason) {
    // When the check itself cannot run, the refresh logs that error and goes on as if the
    // interface were absent, so no `down` command is expected.
    tools_.script(check_cmd, Tools::cannot_start("could not start ip: No such file or directory"));
    tools_.script(up_cmd, Tools::cannot_start("could not start sudo: No such file or directory"));
    tools_.script(sysctl_cmd, Tools::cannot_start("could not start sudo: No such file or directory"));
    refresh();
    auto all = lines();
    auto has = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) != all.end(); };
    EXPECT_TRUE(has(
        wg +
        "ERROR: QRV-E10014 - Could not check if the interface in question existed.. Checked for interface quorvel0"));
    EXPECT_TRUE(has(wg + "INFO: Could not find interface quorvel0 to bring down."));
    EXPECT_TRUE(has(
        wg +
        "ERROR: QRV-E10013 - Could not bring up the Wireguard interface.. could not start sudo: No such file or directory"));
    EXPECT_TRUE(has(wg + "ERROR: Could not enable kernel packet forwarding (second layer)"));
    EXPECT_EQ(all.back(), cc + "ERROR: Could not restart the local Wireguard interface");
    EXPECT_EQ(tools_.ran(), (std::vector<std::string>{route_cmd, check_cmd, up_cmd, sysctl_cmd}));
}

TEST_F(CloudLink, InvalidBase64KeepsTheOldFileRestartsTheInterfaceAndSendsNoNotification) {
    std::ofstream(settings_.config_file) << "old file";
    // Dropping the first character leaves a length that is not a multiple of four, so the text no
    // longer decodes as padded base64.
    cloud_->script("GET", config_path, {config_answer(base64_encode(config_text).substr(1))});
    tools_.script(check_cmd, Tools::exits(0));
    refresh();
    EXPECT_EQ(read(settings_.config_file), "old file");
    // The interface is still taken down and up again, now on the old file. Although both commands
    // succeed, the refresh ends in an error and does not notify, because the cloud's new
    // configuration was not applied.
    EXPECT_EQ(tools_.ran(), (std::vector<std::string>{route_cmd, check_cmd, down_cmd, up_cmd, sysctl_cmd}));
    auto all = lines();
    auto has = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) != all.end(); };
    EXPECT_TRUE(has(cc + "ERROR: Could not update local Wireguard interface configuration file"));
    EXPECT_TRUE(has(cc + "INFO: Bringing up interface quorvel0"));
    EXPECT_EQ(all.back(), cc + "ERROR: Could not restart the local Wireguard interface");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + local_state_path, "GET " + config_path}));
}

TEST_F(CloudLink, AnUnwritableFileCountsAsAFailedUpdate) {
    // The parent directory is never created, so the write fails although the configuration decoded
    // well. The outcome matches that of bad base64: `up` is still tried, and the last line reports
    // failure.
    settings_.config_file = dir_ / "absent" / "quorvel0.conf";
    refresh();
    auto all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        cc + "ERROR: Could not update local Wireguard interface configuration file"),
              all.end());
    EXPECT_EQ(all.back(), cc + "ERROR: Could not restart the local Wireguard interface");
    EXPECT_EQ(tools_.ran(), (std::vector<std::string>{route_cmd, check_cmd, up_cmd, sysctl_cmd}));
}

TEST_F(CloudLink, ARefusedConfigurationLeavesTheInterfaceUntouched) {
    cloud_->script("GET", config_path, {answer(404, json::value("no such device"))});
    refresh();
    // Only the route command ran. Without a usable answer the refresh returns before it checks or
    // stops the interface, so a working link is not cut.
    EXPECT_EQ(tools_.ran(), std::vector<std::string>{route_cmd});
    EXPECT_EQ(
        lines().back(),
        wg +
            "ERROR: QRV-E10015 - Could not make successful API request to get latest Wireguard config.. Status code of 404.");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + local_state_path, "GET " + config_path}));
}

TEST_F(CloudLink, AConfigurationRequestThatFailsEndsTheRefresh) {
    json::object drop;
    drop["drop"] = true;
    cloud_->script("GET", config_path, {drop});
    refresh();
    EXPECT_EQ(tools_.ran(), std::vector<std::string>{route_cmd});
    // Compared by its start only, because the text after "Error: " comes from the failed
    // connection and may vary.
    EXPECT_TRUE(lines().back().starts_with(
        wg + "ERROR: QRV-E10015 - Could not make successful API request to get latest Wireguard config.. Error: "))
        << lines().back();
}

TEST_F(CloudLink, AnAnswerThatDoesNotDecodeEndsTheRefreshWithAClearLine) {
    // The status is 200, so the failure comes from decoding the body and not from the refusal path
    // of the 404 test.
    cloud_->script("GET", config_path, {answer(200, json::value(R"({"config":"c2VjcmV0"})"))});
    refresh();
    EXPECT_EQ(tools_.ran(), std::vector<std::string>{route_cmd});
    EXPECT_EQ(lines().back(),
              wg + "ERROR: The cloud's Wireguard configuration could not be decoded, so the interface was "
                   "left as it is: missing text field `wireguardConfigFile`");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + local_state_path, "GET " + config_path}));
}

TEST_F(CloudLink, AnUnreadableRoutingTableEndsTheRefreshBeforeAnyRequest) {
    tools_.script(route_cmd, Tools::exits(255, "Error: ipv4: bad things.\n"));
    refresh();
    EXPECT_EQ(tools_.ran(), std::vector<std::string>{route_cmd});
    // The local state push needs the routing table, so reading it comes first, and a failure there
    // ends the refresh before the cloud is contacted.
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           cc + "INFO: Initiating request to get latest Wireguard config.",
                           wg + "ERROR: Could not read the local routing table, so the interface was left as it is: "
                                "ip exited with status 255: Error: ipv4: bad things.",
                       }));
}

TEST_F(CloudLink, ARefusedLocalStateDoesNotStopTheRefresh) {
    cloud_->script("POST", local_state_path, {answer(500, json::value("down"))});
    // A failed sysctl is logged but does not count against the restart: the success line and the
    // notification still follow.
    tools_.script(sysctl_cmd, Tools::exits(255, "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n"));
    // 204 is a success status in HTTP, yet the notification logs an error for it.
    cloud_->script("POST", notify_path, {answer(204)});
    refresh();
    auto all = lines();
    // Index 1, because index 0 is the line announcing the refresh; the push is the first step that
    // logs after it.
    EXPECT_EQ(all[1],
              wg + "ERROR: QRV-E10011 - Cannot notify the server of the local system state. Status code of 500.");
    auto has = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) != all.end(); };
    EXPECT_TRUE(has(wg + "ERROR: Could not enable kernel packet forwarding (second layer)"));
    EXPECT_TRUE(has(cc + "INFO: Wireguard interface restarted successfully"));
    EXPECT_EQ(all.back(), apit + "ERROR: QRV-E10002 - Unhandled/unknown authentication error.");
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"POST " + local_state_path, "GET " + config_path, "POST " + notify_path}));
}

TEST_F(CloudLink, ALocalStatePushThatCannotBeSentIsLoggedWithTheError) {
    json::object drop;
    drop["drop"] = true;
    cloud_->script("POST", local_state_path, {drop});
    refresh();
    auto all = lines();
    // A request that got no answer has no status code, so the line ends in the error's text, where
    // the refused push above gives its status.
    EXPECT_TRUE(
        all[1].starts_with(wg + "ERROR: QRV-E10011 - Cannot notify the server of the local system state.. Error: "))
        << all[1];
    EXPECT_EQ(all.back(), apit + "INFO: Informed cloud that the latest relay configuration requests have been met.");
}

TEST_F(CloudLink, InTheQuietWindowNothingHappens) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "UTC0", 1);
    // 61 seconds past five, so 05:01:01 in the zone just set and well inside the window.
    settings_.now = [] { return std::chrono::system_clock::from_time_t(86400 * 19000 + 5 * 3600 + 61); };
    refresh();
    if (saved) ::setenv("TZ", previous.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    // Not even the opening "Initiating request" line appears, so the window is checked before the
    // refresh logs, runs or sends anything.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(tools_.ran().empty());
    EXPECT_TRUE(paths().empty());
}

TEST_F(CloudLink, OverlappingRefreshesRunOneAfterTheOther) {
    // A delay of 30 ms per command keeps the first refresh busy long enough for the second to
    // start during it.
    settings_.run = tools_.runner(30ms);
    run([this]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Both completion handlers refer to this local by reference, so the loop below must not
        // end until both refreshes have; otherwise they would write to a frame that is gone.
        std::atomic<int> done = 0;
        for (int i = 0; i < 2; ++i)
            boost::asio::co_spawn(ex, get_latest_wireguard_config(settings_), [&](std::exception_ptr) { ++done; });
        while (done < 2) co_await velkari::support::async::sleep_for(5ms);
    });
    // One full sequence follows the other. Had the two interleaved, the route command would appear
    // twice before the first `up`.
    EXPECT_EQ(tools_.ran(), (std::vector<std::string>{route_cmd, check_cmd, up_cmd, sysctl_cmd,  //
                                                      route_cmd, check_cmd, up_cmd, sysctl_cmd}));
    auto all = lines();
    std::vector<std::string> order;
    // Keeps only the first and last line of each refresh and cuts the prefix at the first ": ".
    // The "::" in the target does not match, as no space follows it.
    for (const auto& l : all)
        if (l.ends_with("Initiating request to get latest Wireguard config.") ||
            l.ends_with("Wireguard interface restarted successfully"))
            order.push_back(l.substr(l.find(": ") + 2));
    EXPECT_EQ(order, (std::vector<std::string>{"Initiating request to get latest Wireguard config.",
                                               "Wireguard interface restarted successfully",
                                               "Initiating request to get latest Wireguard config.",
                                               "Wireguard interface restarted successfully"}));
    // The second refresh waits and says so; it is neither dropped nor merged into the first.
    EXPECT_NE(std::find(all.begin(), all.end(),
                        wg + "DEBUG: A cloud-link refresh is running; this one starts when it has ended."),
              all.end());
}
