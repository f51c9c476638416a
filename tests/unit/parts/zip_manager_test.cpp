// The bundle step: archives built at test time (zip_fixtures.py) and downloads from a real TLS server
// that trusts the test CA.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "parts/deploy/paths.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "support/log/log.hpp"
#include "support/net/usage.hpp"
#include "support/raw_server.hpp"
#include "support/tcp_counters.hpp"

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
        auto it = answers.find(path.substr(0, path.find('?')));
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
    std::string signed_https = "https://user:pass-secret@127.0.0.1:" + std::to_string(secure.port());
    // A short inactivity limit stands in for five minutes of silence, short pauses for seconds.
    ZipManager zips({.programs_dir = (work_ / "programs").string(), .inactivity = 500ms, .first_pause = 1ms});

    struct Case {
        std::string url;
        std::string line_prefix;
        int attempts;  // a body that stalls is tried again, five times
    } cases[] = {
        {https + "/missing.zip",
         "ERROR: Failed to download ZIP: " + https + "/missing.zip returned status 404 Not Found", 1},
        {https + "/teapot", "ERROR: Failed to download ZIP: " + https + "/teapot returned status 418 I'm a teapot", 1},
        {http + "/b.zip", "ERROR: Failed to download ZIP from " + http + "/b.zip: ", 1},
        {https + "/to-http", "ERROR: Failed to download ZIP from " + https + "/to-http: ", 1},
        {https + "/stall", "ERROR: Failed to read bytes from HTTP response: ", 6},
        {"not a url", "ERROR: Failed to download ZIP from not a url: ", 1},
        // A signed URL's query and any user information are credentials: never in a line.
        {https + "/missing.zip?X-Signature=sig-secret&expires=1",
         "ERROR: Failed to download ZIP: " + https + "/missing.zip?\u2026 returned status 404 Not Found", 1},
        {signed_https + "/teapot?token=tok-secret#frag-secret",
         "ERROR: Failed to download ZIP: " + https + "/teapot?\u2026 returned status 418 I'm a teapot", 1},
        {http + "/b.zip?token=tok-secret", "ERROR: Failed to download ZIP from " + http + "/b.zip?\u2026: ", 1},
        {"not a url?token=tok-secret", "ERROR: Failed to download ZIP from not a url?\u2026: ", 1},
    };
    for (const auto& c : cases) {
        fs::create_directories(bundle("app") / "old");
        velkari::log::Capture capture;
        EXPECT_FALSE(velkari::testing::run(zips.download_and_extract_zip(c.url, "app"))) << c.url;
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), std::size_t(2 * c.attempts)) << c.url;
        EXPECT_EQ(lines[0], "INFO: About to process bundle file for program app");
        EXPECT_TRUE(lines.back().starts_with(c.line_prefix)) << lines.back();
        for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_TRUE(fs::exists(bundle("app") / "old")) << c.url;
        EXPECT_EQ(tree(work_ / "programs"), (std::vector<std::string>{"app/", "app/old/"})) << "no download left";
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

// --- Downloads that break off ---

// One attempt's answer, as the server of a download that breaks off gives it.
struct Attempt {
    enum Kind {
        whole,        // 200 and the whole archive
        rest,         // 206 from the byte asked for
        wrong_start,  // 206 from ten bytes further on, announced as such
        changed,      // 206 from the byte asked for, with another entity tag
        overlong,     // 206 announcing ten bytes, then the whole rest (chunked)
        refused,      // 416
        missing,      // 404
    };
    Attempt(Kind k = whole, std::optional<std::size_t> at = std::nullopt, bool stalls = false)
        : kind(k), cut(at), stall(stalls) {}
    Kind kind;
    std::optional<std::size_t> cut;  // the connection ends once the body reaches this byte of the archive
    bool stall;                      // ... or stops sending there and stays open
};

struct Serving {
    Serving(std::string tag = "\"v1\"", std::string modified = "", bool byte_ranges = true)
        : etag(std::move(tag)), last_modified(std::move(modified)), ranges(byte_ranges) {}
    std::string etag;           // none when empty
    std::string last_modified;  // none when empty
    bool ranges;                // Accept-Ranges: bytes
};

// The value of a request's header, or "".
std::string request_header(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto at = request.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
}

// Answers the n-th request with the n-th attempt (later ones with the whole archive); counts the
// body bytes it sends (also those of an answer the client gives up on).
RawServer::Script breaking_off(std::string archive, Serving serving, std::vector<Attempt> attempts,
                               std::shared_ptr<std::atomic<std::size_t>> sent) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [=](RawConnection& c) -> velkari::testing::awaitable<void> {
        const std::string request = co_await c.read_request();
        const std::size_t n = (*next)++;
        const Attempt a = n < attempts.size() ? attempts[n] : Attempt{};
        const std::string range = request_header(request, "Range");
        const std::size_t asked = range.empty() ? 0 : std::stoul(range.substr(6));
        const std::size_t size = archive.size();
        std::string head = "Content-Type: application/zip\r\n";
        if (serving.ranges) head += "Accept-Ranges: bytes\r\n";
        const std::string etag = a.kind == Attempt::changed ? "\"v2\"" : serving.etag;
        if (!etag.empty()) head += "ETag: " + etag + "\r\n";
        if (!serving.last_modified.empty()) head += "Last-Modified: " + serving.last_modified + "\r\n";
        std::size_t from = 0;
        switch (a.kind) {
            case Attempt::whole: head = "HTTP/1.1 200 OK\r\n" + head; break;
            case Attempt::missing: co_await c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); co_return;
            case Attempt::refused:
                co_await c.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                 std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
                co_return;
            default:
                from = asked + (a.kind == Attempt::wrong_start ? 10 : 0);
                const std::size_t last = a.kind == Attempt::overlong ? from + 9 : size - 1;
                head = "HTTP/1.1 206 Partial Content\r\n" + head + "Content-Range: bytes " + std::to_string(from) +
                       "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n";
        }
        const std::string body = archive.substr(from, (a.cut ? *a.cut : size) - from);
        *sent += body.size();  // before the write: the client may have it all before the write returns
        if (a.kind == Attempt::overlong) {
            char length[32];
            std::snprintf(length, sizeof length, "%zx", body.size());
            co_await c.write(head + "Transfer-Encoding: chunked\r\n\r\n" + length + "\r\n" + body + "\r\n0\r\n\r\n");
        } else {
            co_await c.write(head + "Content-Length: " + std::to_string(size - from) + "\r\n\r\n" + body);
        }
        if (a.stall) co_await c.stall();
    };
}

// Everything in the programs folder, sorted.
std::vector<std::string> entries(const fs::path& programs) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(programs)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Bundle, ADownloadThatBreaksOffResumesOrStartsOverButNeverSplicesABadAnswer) {
    using A = Attempt;
    const std::string archive = fixture("methods.zip");
    const std::size_t size = archive.size();
    const std::size_t a = size / 4, b = size / 2;  // where connections are cut
    const std::string modified = "Wed, 01 May 2024 12:00:00 GMT";
    const std::string resuming = "INFO: Resuming bundle download for program app at byte ";
    const std::string restarting = "INFO: Restarting bundle download for program app from the first byte";
    struct Case {
        std::string name;
        Serving serving;
        std::vector<Attempt> attempts;
        std::vector<std::string> asked;  // each request's "Range|If-Range", "" without
        std::vector<std::string> lines;  // the resumption and restart lines, in order
        std::string failure;             // the last line when the step fails
        std::size_t sent;                // body bytes the server sent altogether
        bool all_read = true;            // whether the client read all of them
    } cases[] = {
        {"resumed twice with an entity tag",
         {},
         {{A::whole, a}, {A::rest, b}, {A::rest}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\"", "bytes=" + std::to_string(b) + "-|\"v1\""},
         {resuming + std::to_string(a), resuming + std::to_string(b)},
         "",
         size},
        {"resumed with a modification date",
         {"", modified},
         {{A::whole, a}, {A::rest}},
         {"", "bytes=" + std::to_string(a) + "-|" + modified},
         {resuming + std::to_string(a)},
         "",
         size},
        {"stalled, then resumed",
         {},
         {{A::whole, a, true}, {A::rest}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\""},
         {resuming + std::to_string(a)},
         "",
         size},
        {"no byte ranges: started over",
         {"\"v1\"", "", false},
         {{A::whole, a}, {A::whole, b}, {A::whole}},
         {"", "", ""},
         {restarting, restarting},
         "",
         a + b + size},
        {"a weak entity tag only: started over",
         {"W/\"v1\""},
         {{A::whole, a}, {A::whole}},
         {"", ""},
         {restarting},
         "",
         a + size},
        {"a range that starts elsewhere",
         {},
         {{A::whole, a}, {A::wrong_start}, {A::whole}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\"", ""},
         {resuming + std::to_string(a), restarting},
         "",
         a + (size - (a + 10)) + size,
         false},
        {"a partial answer with another entity tag",
         {},
         {{A::whole, a}, {A::changed}, {A::whole}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\"", ""},
         {resuming + std::to_string(a), restarting},
         "",
         a + (size - a) + size,
         false},
        {"a partial answer longer than it announced",
         {},
         {{A::whole, a}, {A::overlong}, {A::whole}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\"", ""},
         {resuming + std::to_string(a), restarting},
         "",
         a + (size - a) + size,
         false},
        {"the range refused",
         {},
         {{A::whole, a}, {A::refused}, {A::whole}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\"", ""},
         {resuming + std::to_string(a), restarting},
         "",
         a + size},
        {"the whole bundle as the answer to a range",
         {},
         {{A::whole, a}, {A::whole}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\""},
         {resuming + std::to_string(a), restarting},
         "",
         a + size},
        {"six breaks: five resumptions, then the step fails",
         {},
         {{A::whole, 1000}, {A::rest, 2000}, {A::rest, 3000}, {A::rest, 4000}, {A::rest, 5000}, {A::rest, 6000}},
         {"", "bytes=1000-|\"v1\"", "bytes=2000-|\"v1\"", "bytes=3000-|\"v1\"", "bytes=4000-|\"v1\"",
          "bytes=5000-|\"v1\""},
         {resuming + "1000", resuming + "2000", resuming + "3000", resuming + "4000", resuming + "5000"},
         "ERROR: Failed to read bytes from HTTP response: read body: connection closed before the end of the body",
         6000},
        {"refused when resuming",
         {},
         {{A::whole, a}, {A::missing}},
         {"", "bytes=" + std::to_string(a) + "-|\"v1\""},
         {resuming + std::to_string(a)},
         "ERROR: Failed to download ZIP: {url} returned status 404 Not Found",
         a},
    };
    const bool counted = velkari::testing::tcp_counters_available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = std::make_shared<std::atomic<std::size_t>>(0);
        RawServer server({.tls = true}, breaking_off(archive, c.serving, c.attempts, sent));
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/b.zip";
        const fs::path programs = work_ / "programs";
        fs::remove_all(programs);
        fs::create_directories(bundle("app") / "old");
        ZipManager zips({.programs_dir = programs.string(), .inactivity = 300ms, .first_pause = 1ms});

        velkari::log::Capture capture;
        const auto before = velkari::support::net::totals();
        auto staged = velkari::testing::run(zips.download_and_stage_zip(url, "app"));
        const auto after = velkari::support::net::totals();

        std::vector<std::string> asked;
        for (const auto& request : server.requests()) {
            const std::string range = request_header(request, "Range");
            asked.push_back(range.empty() ? "" : range + "|" + request_header(request, "If-Range"));
        }
        EXPECT_EQ(asked, c.asked);
        std::vector<std::string> lines;
        for (const auto& line : capture.lines())
            if (line.starts_with("INFO: Resuming") || line.starts_with("INFO: Restarting")) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(sent->load(), c.sent);
        EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"old/"});
        if (c.failure.empty()) {
            ASSERT_TRUE(staged) << capture.lines().back();
            EXPECT_EQ(read_file(fs::path(staged->path()) / "noise.bin"), noise());
            EXPECT_EQ(read_file(fs::path(staged->path()) / "stored.txt"), text());
            EXPECT_EQ(entries(programs),
                      (std::vector<std::string>{fs::path(staged->path()).filename().string(), "app"}))
                << "the download is removed";
            EXPECT_TRUE(capture.contains("INFO: Bundle downloaded successfully for program app"));
            // Every attempt's bytes count to the bundles' data use.
            const auto bundles = std::size_t(velkari::support::net::Purpose::bundles);
            if (counted && c.all_read) {
                EXPECT_GE(after[bundles].received - before[bundles].received, c.sent);
            }
        } else {
            EXPECT_FALSE(staged);
            std::string failure = c.failure;
            if (auto at = failure.find("{url}"); at != std::string::npos) failure.replace(at, 5, url);
            EXPECT_EQ(capture.lines().back(), failure);
            EXPECT_EQ(entries(programs), std::vector<std::string>{"app"}) << "the download is removed";
        }
    }
}

// The programs' file system must hold the download and then the unpacked files, each with a
// margin: a bundle that does not fit fails before it is written, and the old one stays.
TEST_F(Bundle, RoomForTheDownloadAndForTheFilesIsCheckedFirst) {
    const std::string archive = fixture("methods.zip");
    char chunk_size[32];
    std::snprintf(chunk_size, sizeof chunk_size, "%zx", archive.size());
    RawServer server({.tls = true},
                     serving({{"/b.zip", ok(archive)},
                              {"/unannounced.zip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                       std::string(chunk_size) + "\r\n" + archive + "\r\n0\r\n\r\n"},
                              {"/huge.zip", ok(fixture("huge_declared.zip"))}}));
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    const fs::path programs = work_ / "programs";
    const std::uint64_t huge_margin = std::uint64_t(1) << 60;
    const std::uint64_t margin = std::uint64_t(64) << 20;
    const std::uint64_t declared = 4 * text().size() + 9 + noise().size();  // methods.zip's entries
    const std::uint64_t petabyte = std::uint64_t(1) << 50;
    struct Case {
        std::string path;
        std::uint64_t margin;
        std::string line_prefix;  // up to the free bytes
    } cases[] = {
        {"/b.zip", huge_margin,
         "ERROR: Not enough room to download the bundle of program app: " +
             std::to_string(archive.size() + huge_margin) + " bytes needed (" + std::to_string(archive.size()) +
             " and a margin of " + std::to_string(huge_margin) + "), "},
        // No length announced: the download goes ahead, the archive's declared sizes are checked.
        {"/unannounced.zip", huge_margin,
         "ERROR: Not enough room to unpack the bundle of program app: " + std::to_string(declared + huge_margin) +
             " bytes needed (" + std::to_string(declared) + " and a margin of " + std::to_string(huge_margin) + "), "},
        {"/huge.zip", margin,
         "ERROR: Not enough room to unpack the bundle of program app: " + std::to_string(petabyte + margin) +
             " bytes needed (" + std::to_string(petabyte) + " and a margin of " + std::to_string(margin) + "), "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::create_directories(bundle("app") / "old");
        ZipManager zips({.programs_dir = programs.string(), .room_margin = c.margin});
        velkari::log::Capture capture;
        EXPECT_FALSE(velkari::testing::run(zips.download_and_stage_zip(base + c.path, "app")));
        const std::string last = capture.lines().back();
        EXPECT_TRUE(last.starts_with(c.line_prefix)) << last;
        EXPECT_TRUE(last.ends_with(" bytes free in '" + programs.string() + "'")) << last;
        EXPECT_FALSE(
            capture.contains("INFO: Starting file extraction to '" + bundle("app").string() + "' for program app"));
        EXPECT_EQ(entries(programs), std::vector<std::string>{"app"}) << "nothing written, nothing left";
        EXPECT_EQ(tree(bundle("app")), std::vector<std::string>{"old/"});
    }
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
        {".app.download-d1d1d1d1d1", ""},  // a downloaded archive is a file, never a directory
    };
    for (const auto& c : cases) {
        fs::create_directories(programs / c.name / "sub");
        std::ofstream(programs / c.name / "sub" / "f.txt") << "x";
    }
    // Named like copies, but not directories: a file and a link to a directory elsewhere.
    std::ofstream(programs / ".app.staging-f1f1f1f1f1") << "a file";
    fs::create_directory_symlink(outside, programs / ".app.retired-l1l1l1l1l1");
    // Downloaded archives: one an interrupted deployment left, one a running download holds.
    std::ofstream(programs / ".app.download-a1b2c3d4e5") << "PK";
    const fs::path downloading = programs / ".busy.download-0123456789";
    std::ofstream(downloading) << "PK";
    const int download_lock = ::open(downloading.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(download_lock, LOCK_EX | LOCK_NB), 0);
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
    expected_lines.push_back("INFO: Removed the downloaded copy '" + (programs / ".app.download-a1b2c3d4e5").string() +
                             "' of an interrupted deployment.");
    expected_lines.push_back("DEBUG: Left '" + held->path() + "' alone: a deployment is using it.");
    expected_lines.push_back("DEBUG: Left '" + downloading.string() + "' alone: a deployment is using it.");
    std::sort(expected_lines.begin(), expected_lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('\'')) < b.substr(b.find('\''));
    });
    EXPECT_EQ(capture.lines(), expected_lines);
    EXPECT_EQ(tree(held->path()), std::vector<std::string>{"same.txt"});
    EXPECT_TRUE(fs::is_regular_file(programs / ".app.staging-f1f1f1f1f1"));
    EXPECT_TRUE(fs::is_symlink(programs / ".app.retired-l1l1l1l1l1"));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_FALSE(fs::exists(programs / ".app.download-a1b2c3d4e5"));
    EXPECT_TRUE(fs::is_regular_file(downloading));
    ::close(download_lock);
    fs::remove(downloading);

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
