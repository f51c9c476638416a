// The bundle step: archives built at test time (zip_fixtures.py) and downloads from a real TLS server
// that trusts the test CA.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "parts/deploy/paths.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "support/log/log.hpp"
#include "support/raw_server.hpp"

using namespace velkari::parts::deploy;
using velkari::testing::RawConnection;
using velkari::testing::RawServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixtures' contents, computed the same way as in zip_fixtures.py.
std::string text() {
    std::string out;
    char line[64];
    for (int i = 0; i < 4000; ++i) {
        std::snprintf(line, sizeof line, "line %05d of the bundle's text\n", i);
        out += line;
    }
    return out;
}
std::string noise() {
    std::string out(300000, '\0');
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u >> 13) & 0xFF);
    return out;
}

// Every path below `root`, relative, sorted; directories end in "/".
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

mode_t umask_now() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

class Bundle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new fs::path(fs::temp_directory_path() / ("qrv-zip-fixtures-" + std::to_string(::getpid())));
        std::string command = "/usr/bin/python3 " QRV_ZIP_FIXTURES " " + fixtures_->string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() {
        fs::remove_all(*fixtures_);
        delete fixtures_;
    }

    void SetUp() override {
        work_ = fs::temp_directory_path() / ("qrv-zip-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
        fs::create_directories(work_ / "programs");
    }
    void TearDown() override { fs::remove_all(work_); }

    static std::string fixture(const std::string& name) { return read_file(*fixtures_ / name); }

    // Unpacks a fixture into a fresh bundle directory the way the step does; gives the outcome.
    bool unpack(const std::string& name, const std::string& program = "p") {
        auto dir = (work_ / "programs" / program).string();
        EXPECT_TRUE(recreate_directory(dir));
        return extract_zip(fixture(name), dir, program);
    }
    fs::path bundle(const std::string& program = "p") const { return work_ / "programs" / program; }

    static fs::path* fixtures_;
    fs::path work_;
};
fs::path* Bundle::fixtures_ = nullptr;

TEST(BundlePaths, TrailingSeparatorRule) {
    std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"h", "h/"}, {"h/", "h/"}, {"h\\", "h\\"}, {"/opt/quorvel/programs", "/opt/quorvel/programs/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ensure_trailing_slash(in), out) << in;
    EXPECT_EQ(bundle_directory("app1"), "/opt/quorvel/programs/app1");
    EXPECT_EQ(bind_text("app1"), "/opt/quorvel/programs/app1:/usr/src/app:rw");
}

TEST(BundlePaths, EnclosedNames) {
    struct Case {
        std::string name;
        bool enclosed;
    } cases[] = {
        {"a.txt", true},         {"d/s/f.txt", true},  {"a/../b", true},
        {"./c", true},           {"a/./b/", true},     {"d/", true},
        {"a//b", true},          {"..\\x", true},      {"../x", false},
        {"/etc/x", false},       {"a/../../x", false}, {"..", false},
        {"a/b/../../..", false}, {"./../x", false},    {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto e = enclosed_name(c.name);
        EXPECT_EQ(e.has_value(), c.enclosed) << c.name;
        if (e) {
            EXPECT_EQ(*e, c.name) << "used unchanged";
        }
    }
}

TEST(BundlePaths, ProgramIdsThatAreOnePathComponent) {
    std::pair<std::string, bool> cases[] = {
        {"app", true}, {"app.v2", true}, {"..app", true}, {"a\\b", true}, {"", false},
        {".", false},  {"..", false},    {"a/b", false},  {"/a", false},  {std::string("a\0b", 3), false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_single_component(id), ok) << id;
}

TEST_F(Bundle, RecreateDirectoryEmptiesOrReplacesWhateverIsThere) {
    auto outside = work_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";

    auto dir = bundle("x");
    struct Case {
        std::string what;
        std::function<void()> prepare;
    } cases[] = {
        {"nothing there", [] {}},
        {"a directory with content",
         [&] {
             fs::create_directories(dir / "sub");
             std::ofstream(dir / "sub" / "f") << "old";
         }},
        {"a file", [&] { std::ofstream(dir) << "file"; }},
        {"a link to a directory elsewhere", [&] { fs::create_directory_symlink(outside, dir); }},
    };
    for (const auto& c : cases) {
        c.prepare();
        ASSERT_TRUE(recreate_directory(dir.string())) << c.what;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << c.what;
        EXPECT_TRUE(fs::is_empty(dir)) << c.what;
        EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms(0777 & ~umask_now())) << c.what;
        fs::remove_all(dir);
    }
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep") << "a link is removed, not what it points to";

    auto missing = recreate_directory((work_ / "no-such-parent" / "p").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(Bundle, EveryCompressionMethodAndZip64) {
    for (std::string name : {"methods.zip", "zip64.zip"}) {
        ASSERT_TRUE(unpack(name)) << name;
        std::string t = text();
        std::string reversed(t.rbegin(), t.rend());
        EXPECT_EQ(read_file(bundle() / "stored.txt"), t) << name;
        EXPECT_EQ(read_file(bundle() / "deflate.txt"), reversed) << name;
        EXPECT_EQ(read_file(bundle() / "bzip2.txt"), t + "bzip2") << name;
        EXPECT_EQ(read_file(bundle() / "zstd.txt"), t + "zstd") << name;
        EXPECT_EQ(read_file(bundle() / "noise.bin"), noise()) << name;
        EXPECT_TRUE(fs::exists(bundle() / "empty.txt"));
        EXPECT_EQ(fs::file_size(bundle() / "empty.txt"), 0u);
    }
}

TEST_F(Bundle, AFaultyEntryFailsTheStepWithItsLineAfterTheEntriesBeforeIt) {
    struct Case {
        std::string archive;
        std::string line_prefix;              // the failure line
        std::vector<std::string> tree_after;  // what the bundle directory holds afterwards
    } cases[] = {
        {"encrypted.zip", "ERROR: Failed to get file at index 1 from zip for program p: ", {"first.txt"}},
        {"unknown_method.zip", "ERROR: Failed to get file at index 1 from zip for program p: ", {"first.txt"}},
        {"bad_crc.zip",
         "ERROR: Failed to copy content to file '" + bundle().string() + "/bad.txt': ",
         {"bad.txt", "good.txt"}},
        {"truncated.zip", "ERROR: Failed to copy content to file '" + bundle().string() + "/cut.txt': ", {"cut.txt"}},
        {"wrong_size.zip",
         "ERROR: Failed to copy content to file '" + bundle().string() + "/short.txt': ",
         {"short.txt"}},
        {"not_a_zip.zip", "ERROR: Failed to open ZIP archive for program p: ", {}},
    };
    for (const auto& c : cases) {
        velkari::log::Capture capture;
        EXPECT_FALSE(unpack(c.archive)) << c.archive;
        auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(c.line_prefix)) << c.archive << ": " << lines.back();
        EXPECT_GT(lines.back().size(), c.line_prefix.size()) << "the reader's error follows";
        EXPECT_EQ(tree(bundle()), c.tree_after) << c.archive;
        EXPECT_FALSE(capture.contains("INFO: File extraction complete for program p")) << c.archive;
    }
}

TEST_F(Bundle, NamesStayInsideTheBundleDirectory) {
    velkari::log::Capture capture;
    ASSERT_TRUE(unpack("traversal.zip"));
    for (std::string skipped : {"../x", "/etc/x", "a/../../x"})
        EXPECT_TRUE(capture.contains("INFO: Skipping potentially unsafe or invalid path in zip: '" + skipped +
                                     "' for program p"))
            << skipped;
    EXPECT_EQ(tree(bundle()), (std::vector<std::string>{"a/", "b", "c.txt", "d/", "d/e/", "d/f.txt", "ok.txt"}));
    EXPECT_EQ(read_file(bundle() / "b"), "b");
    EXPECT_EQ(tree(work_ / "programs"),
              (std::vector<std::string>{"p/", "p/a/", "p/b", "p/c.txt", "p/d/", "p/d/e/", "p/d/f.txt", "p/ok.txt"}));
    EXPECT_FALSE(fs::exists(work_ / "x"));
    EXPECT_TRUE(capture.contains("INFO: Extracting file: '" + bundle().string() + "/a/../b' for program p"))
        << "joined as written";
}

TEST_F(Bundle, DirectoriesDuplicatesAndEmptyArchives) {
    ASSERT_TRUE(unpack("nested.zip"));
    EXPECT_TRUE(fs::is_directory(bundle() / "d" / "s"));
    EXPECT_EQ(read_file(bundle() / "d/s/f.txt"), "deep");
    EXPECT_EQ(read_file(bundle() / "x/y/z.txt"), "z");
    EXPECT_EQ(read_file(bundle() / "ünïcödé/fïlé.txt"), "utf8");

    ASSERT_TRUE(unpack("duplicates.zip"));
    EXPECT_EQ(read_file(bundle() / "same.txt"), "second");

    velkari::log::Capture capture;
    ASSERT_TRUE(unpack("empty.zip"));
    EXPECT_TRUE(fs::is_empty(bundle()));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"INFO: Starting file extraction to '" + bundle().string() + "' for program p",
                                        "INFO: File extraction complete for program p"}));
}

TEST_F(Bundle, StoredMetadataIsIgnored) {
    ASSERT_TRUE(unpack("metadata.zip"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bundle() / "link")));
    EXPECT_EQ(read_file(bundle() / "link"), "target.txt");
    auto plain = fs::perms(0666 & ~umask_now());
    for (std::string f : {"link", "locked.txt", "setuid.sh"})
        EXPECT_EQ(fs::status(bundle() / f).permissions(), plain) << f;
    EXPECT_EQ(read_file(bundle() / "locked.txt"), "no permission bits");
}

// --- The whole step, downloads included ---

RawServer::Script serving(std::map<std::string, std::string> answers) {
    return [answers = std::move(answers)](RawConnection& c) -> velkari::testing::awaitable<void> {
        std::string request = co_await c.read_request();
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        auto it = answers.find(path);
        // A named local: g++ 12 miscompiles temporaries built inside co_await.
        std::string answer =
            it != answers.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
        co_await c.write(answer);
    };
}

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Bundle, DownloadsAndUnpacksWithEveryLineInOrder) {
    RawServer server({.tls = true},
                     serving({{"/b.zip", ok(fixture("duplicates.zip"))},
                              {"/moved", "HTTP/1.1 302 Found\r\nLocation: /b.zip\r\nContent-Length: 0\r\n\r\n"}}));
    std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    ZipManager zips({.programs_dir = (work_ / "programs").string(), .inactivity = 5min});
    fs::create_directories(bundle("app") / "old");

    velkari::log::Capture capture;
    ASSERT_TRUE(velkari::testing::run(zips.download_and_extract_zip(base + "/moved", "app")));
    std::string dir = bundle("app").string();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "INFO: About to process bundle file for program app",
                                   "INFO: Bundle downloaded successfully for program app",
                                   "INFO: Preparing bundle directory at '" + dir + "'",
                                   "INFO: Starting file extraction to '" + dir + "' for program app",
                                   "INFO: Extracting file: '" + dir + "/same.txt' for program app",
                                   "INFO: Extracting file: '" + dir + "/same.txt' for program app",
                                   "INFO: File extraction complete for program app",
                               }));
    EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"same.txt"}) << "the old bundle is gone";
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /moved HTTP/1.1\r\n"));
}

TEST_F(Bundle, DownloadFailuresLeaveTheOldBundleAlone) {
    RawServer secure({.tls = true},
                     serving({{"/to-http",
                               "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/b.zip\r\nContent-Length: 0\r\n\r\n"},
                              {"/stall", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nPK"},
                              {"/teapot", "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n"}}));
    RawServer plain(serving({{"/b.zip", ok(fixture("empty.zip"))}}));
    std::string https = "https://127.0.0.1:" + std::to_string(secure.port());
    std::string http = "http://127.0.0.1:" + std::to_string(plain.port());
    // A short inactivity limit stands in for five minutes of silence.
    ZipManager zips({.programs_dir = (work_ / "programs").string(), .inactivity = 500ms});

    struct Case {
        std::string url;
        std::string line_prefix;
    } cases[] = {
        {https + "/missing.zip",
         "ERROR: Failed to download ZIP: " + https + "/missing.zip returned status 404 Not Found"},
        {https + "/teapot", "ERROR: Failed to download ZIP: " + https + "/teapot returned status 418 I'm a teapot"},
        {http + "/b.zip", "ERROR: Failed to download ZIP from " + http + "/b.zip: "},
        {https + "/to-http", "ERROR: Failed to download ZIP from " + https + "/to-http: "},
        {https + "/stall", "ERROR: Failed to read bytes from HTTP response: "},
        {"not a url", "ERROR: Failed to download ZIP from not a url: "},
    };
    for (const auto& c : cases) {
        fs::create_directories(bundle("app") / "old");
        velkari::log::Capture capture;
        EXPECT_FALSE(velkari::testing::run(zips.download_and_extract_zip(c.url, "app"))) << c.url;
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u) << c.url;
        EXPECT_EQ(lines[0], "INFO: About to process bundle file for program app");
        EXPECT_TRUE(lines[1].starts_with(c.line_prefix)) << lines[1];
        EXPECT_TRUE(fs::exists(bundle("app") / "old")) << c.url;
    }
    EXPECT_EQ(plain.connections(), 0) << "a plain http URL is never fetched";
}

TEST_F(Bundle, ProgramIdsThatCouldEscapeFailBeforeAnythingHappens) {
    RawServer server({.tls = true}, serving({{"/b.zip", ok(fixture("empty.zip"))}}));
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/b.zip";
    auto programs = work_ / "programs";
    std::ofstream(programs / "sentinel") << "still here";
    ZipManager zips({.programs_dir = programs.string(), .inactivity = 5min});
    for (std::string id : std::vector<std::string>{"", ".", "..", "../programs", "a/b", std::string("a\0b", 3)}) {
        velkari::log::Capture capture;
        EXPECT_FALSE(velkari::testing::run(zips.download_and_extract_zip(url, id)));
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[1].starts_with("ERROR: ")) << lines[1];
    }
    EXPECT_EQ(read_file(programs / "sentinel"), "still here");
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(Bundle, AMissingProgramsDirectoryFailsAtRecreate) {
    RawServer server({.tls = true}, serving({{"/b.zip", ok(fixture("empty.zip"))}}));
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/b.zip";
    auto programs = work_ / "not-there";
    ZipManager zips({.programs_dir = programs.string(), .inactivity = 5min});
    velkari::log::Capture capture;
    EXPECT_FALSE(velkari::testing::run(zips.download_and_extract_zip(url, "app")));
    EXPECT_EQ(capture.lines().back(),
              "ERROR: Failed to recreate directory '" + (programs / "app").string() + "': No such file or directory");
    EXPECT_FALSE(fs::exists(programs));
}

}  // namespace

// A staged bundle leaves the bundle directory alone until it is installed; failures leave nothing
// behind; leftovers of an interrupted deployment are cleared by the next one.
TEST_F(Bundle, StagedBundlesReplaceTheOldOneOnlyWhenInstalled) {
    RawServer server({.tls = true}, serving({{"/b.zip", ok(fixture("duplicates.zip"))},
                                             {"/bad.zip", ok("PK\x03\x04 not really a zip")}}));
    std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    ZipManager zips({.programs_dir = (work_ / "programs").string(), .inactivity = 5min});
    fs::create_directories(bundle("app") / "old");
    fs::create_directories(work_ / "programs" / ".app.staging-leftover1");
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_ / "programs")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // What a deployment does with a staged bundle: swap it in, then remove the previous one.
    auto install = [](const std::string& staged, const std::string& bundle_dir) {
        auto swapped = swap_in_staged_bundle(staged, bundle_dir);
        if (swapped && *swapped) discard_staged_bundle(**swapped);
        return swapped.has_value();
    };

    velkari::log::Capture capture;
    auto staged = velkari::testing::run(zips.download_and_stage_zip(base + "/b.zip", "app"));
    ASSERT_TRUE(staged);
    EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"old/"}) << "untouched until installed";
    EXPECT_EQ(tree(staged->path()), std::vector<std::string>{"same.txt"});
    EXPECT_EQ(fs::path(staged->path()).parent_path(), work_ / "programs");
    EXPECT_TRUE(fs::path(staged->path()).filename().string().starts_with(".app.staging-"));
    const std::string dir = bundle("app").string();
    EXPECT_EQ(capture.lines()[3], "INFO: Starting file extraction to '" + dir + "' for program app");
    EXPECT_EQ(capture.lines()[4], "INFO: Extracting file: '" + dir + "/same.txt' for program app");
    EXPECT_EQ(entries(), (std::vector<std::string>{fs::path(staged->path()).filename().string(), "app"}))
        << "leftover cleared";

    ASSERT_TRUE(install(staged->path(), dir));
    EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"same.txt"});
    EXPECT_EQ(entries(), std::vector<std::string>{"app"}) << "the previous bundle is removed";

    // A first deployment has no bundle directory to exchange with.
    auto first = velkari::testing::run(zips.download_and_stage_zip(base + "/b.zip", "new"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(install(first->path(), bundle("new").string()));
    EXPECT_EQ(tree(bundle("new")), std::vector<std::string>{"same.txt"});

    // Swapping without removal hands back the previous bundle, still whole, under a hidden name;
    // a first deployment has none.
    auto again = velkari::testing::run(zips.download_and_stage_zip(base + "/b.zip", "app"));
    ASSERT_TRUE(again);
    fs::remove(bundle("app") / "same.txt");
    std::ofstream(bundle("app") / "previous.txt") << "x";
    auto swapped = swap_in_staged_bundle(again->path(), dir);
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(*swapped);
    EXPECT_EQ(tree(**swapped), std::vector<std::string>{"previous.txt"});
    EXPECT_TRUE(fs::path(**swapped).filename().string().starts_with(".app."));
    EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"same.txt"});
    discard_staged_bundle(**swapped);
    auto fresh = velkari::testing::run(zips.download_and_stage_zip(base + "/b.zip", "other"));
    ASSERT_TRUE(fresh);
    auto first_swap = swap_in_staged_bundle(fresh->path(), bundle("other").string());
    ASSERT_TRUE(first_swap);
    EXPECT_FALSE(*first_swap);
    fs::remove_all(bundle("other"));

    // A damaged archive or a missing one: nothing staged, nothing left behind, the bundle as it was.
    for (std::string path : {"/bad.zip", "/missing.zip"}) {
        EXPECT_FALSE(velkari::testing::run(zips.download_and_stage_zip(base + path, "app"))) << path;
        EXPECT_EQ(entries(), (std::vector<std::string>{"app", "new"})) << path;
        EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"same.txt"}) << path;
    }
    auto discarded = velkari::testing::run(zips.download_and_stage_zip(base + "/b.zip", "app"));
    ASSERT_TRUE(discarded);
    discard_staged_bundle(discarded->path());
    EXPECT_EQ(entries(), (std::vector<std::string>{"app", "new"}));
}

// At start-up every staging or retired copy beside the bundle directories is a leftover, except one
// that a live deployment (of another agent process) holds; nothing else in the folder is touched.
TEST_F(Bundle, StartUpClearsOnlyTheCopiesOfInterruptedDeployments) {
    struct DebugLines {  // the level the agent's default hides
        DebugLines() { velkari::log::init(velkari::log::Level::debug); }
        ~DebugLines() { velkari::log::init(velkari::log::Level::info); }
    } debug_lines;
    RawServer server({.tls = true}, serving({{"/b.zip", ok(fixture("duplicates.zip"))}}));
    const fs::path programs = work_ / "programs";
    const fs::path outside = work_ / "outside";
    fs::create_directories(outside / "kept");
    struct Case {
        std::string name;
        std::string kind;  // the removal's info line names it; empty: the entry stays
    } cases[] = {
        {".app.staging-a1b2c3d4e5", "staging"},
        {".app.retired-0123456789", "retired"},
        {".my.app-2.staging-zzzzzzzzzz", "staging"},
        {"app", ""},
        {"log_positions", ""},
        {".app.staging-short", ""},
        {".app.staging-ABCDEFGHIJ", ""},
        {".app.staging-a1b2c3d4e5x", ""},
        {"..staging-a1b2c3d4e5", ""},
        {"app.staging-a1b2c3d4e5", ""},
        {".app.backup-a1b2c3d4e5", ""},
    };
    for (const auto& c : cases) {
        fs::create_directories(programs / c.name / "sub");
        std::ofstream(programs / c.name / "sub" / "f.txt") << "x";
    }
    // Named like copies, but not directories: a file and a link to a directory elsewhere.
    std::ofstream(programs / ".app.staging-f1f1f1f1f1") << "a file";
    fs::create_directory_symlink(outside, programs / ".app.retired-l1l1l1l1l1");
    // A copy that a running deployment holds: its lock is what tells it apart.
    ZipManager zips({.programs_dir = programs.string(), .inactivity = 5min});
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/b.zip";
    auto held = velkari::testing::run(zips.download_and_stage_zip(url, "busy"));
    ASSERT_TRUE(held);

    velkari::log::Capture capture;
    clear_interrupted_deployments(programs.string());

    std::vector<std::string> expected_lines;
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(programs / c.name), c.kind.empty()) << c.name;
        if (!c.kind.empty())
            expected_lines.push_back("INFO: Removed the " + c.kind + " copy '" + (programs / c.name).string() +
                                     "' of an interrupted deployment.");
    }
    expected_lines.push_back("DEBUG: Left '" + held->path() + "' alone: a deployment is using it.");
    std::sort(expected_lines.begin(), expected_lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('\'')) < b.substr(b.find('\''));
    });
    EXPECT_EQ(capture.lines(), expected_lines);
    EXPECT_EQ(tree(held->path()), std::vector<std::string>{"same.txt"});
    EXPECT_TRUE(fs::is_regular_file(programs / ".app.staging-f1f1f1f1f1"));
    EXPECT_TRUE(fs::is_symlink(programs / ".app.retired-l1l1l1l1l1"));
    EXPECT_TRUE(fs::exists(outside / "kept"));

    // Once the deployment that held it is gone (killed: its lock goes with the process), the copy is
    // a leftover like any other.
    const std::string path = held->path();
    held.reset();
    capture.clear();
    clear_interrupted_deployments(programs.string());
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"INFO: Removed the staging copy '" + path + "' of an interrupted deployment."});
    EXPECT_FALSE(fs::exists(path));

    // No programs folder yet: nothing to clear, nothing to say.
    capture.clear();
    clear_interrupted_deployments((work_ / "not-there").string());
    EXPECT_TRUE(capture.lines().empty());
}
