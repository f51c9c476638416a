// The launcher's tiles from container labels, the /apps text, the embedded files and the
// content-type table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/docker_test_util.hpp"
#include "support/log/log.hpp"
#include "web_server/apps.hpp"
#include "web_server/files.hpp"

using namespace velkari::web_server;
using velkari::support::docker::ContainerSummary;
using Labels = std::map<std::string, std::string>;

namespace {

// The pair type is the map's own value type, so the list goes straight to its constructor. If a
// key is repeated, the first entry stays.
Labels labels(std::initializer_list<std::pair<const std::string, std::string>> l) { return Labels(l); }

}  // namespace

// AppInfo is compared as a whole, in the order URL, visibility, name, icon.
TEST(ParseAppLabels, AllFourLabels) {
    auto app = parse_app_labels(labels({{"qrv.app.appUrl", "http://localhost:8080/"},
                                        {"qrv.app.isVisible", "true"},
                                        {"qrv.app.appName", "Line Monitor"},
                                        {"qrv.app.appIcon", "http://localhost:8080/icon.png"}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (AppInfo{"http://localhost:8080/", true, "Line Monitor", "http://localhost:8080/icon.png"}));
}

TEST(ParseAppLabels, EmptyMapGivesNone) { EXPECT_FALSE(parse_app_labels({})); }

// The three maps lack the URL, the visibility and both in turn. A name does not make up for
// either.
TEST(ParseAppLabels, UrlAndVisibilityAreRequired) {
    EXPECT_FALSE(parse_app_labels(labels({{"qrv.app.isVisible", "true"}, {"qrv.app.appName", "A"}})));
    EXPECT_FALSE(parse_app_labels(labels({{"qrv.app.appUrl", "u"}, {"qrv.app.appName", "A"}})));
    EXPECT_FALSE(parse_app_labels(labels({{"other", "x"}})));
}

// Each map has one required label in the wrong case, which counts as that label being absent, so
// no app results.
TEST(ParseAppLabels, LabelNamesAreCaseSensitive) {
    EXPECT_FALSE(parse_app_labels(labels({{"qrv.app.appurl", "u"}, {"qrv.app.isVisible", "true"}})));
    EXPECT_FALSE(parse_app_labels(labels({{"qrv.app.appUrl", "u"}, {"QRV.app.isVisible", "true"}})));
}

// The visibility label does two jobs: its presence is required for a tile, and its text sets the
// flag. Any text other than "true" still gives an app, only a hidden one; case is not folded and
// spaces are not trimmed.
TEST(ParseAppLabels, VisibleOnlyForExactlyTrue) {
    for (const char* text : {"TRUE", "True", "true ", " true", "1", "yes", "", "false"}) {
        auto app = parse_app_labels(labels({{"qrv.app.appUrl", "u"}, {"qrv.app.isVisible", text}}));
        ASSERT_TRUE(app) << text;
        EXPECT_FALSE(app->is_visible) << text;
    }
    EXPECT_TRUE(parse_app_labels(labels({{"qrv.app.appUrl", "u"}, {"qrv.app.isVisible", "true"}}))->is_visible);
}

// An absent name becomes "Unnamed" and an absent icon "none". Defaults depend on presence, not on
// content.
TEST(ParseAppLabels, DefaultsForNameAndIcon) {
    auto app = parse_app_labels(labels({{"qrv.app.appUrl", "none"}, {"qrv.app.isVisible", "false"}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (AppInfo{"none", false, "Unnamed", "none"}));
    // Present but empty values are kept as they are.
    app = parse_app_labels(labels(
        {{"qrv.app.appUrl", ""}, {"qrv.app.isVisible", "true"}, {"qrv.app.appName", ""}, {"qrv.app.appIcon", ""}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (AppInfo{"", true, "", ""}));
}

// Keys come out in alphabetical order (appIcon, appUrl, isVisible, name), not in the order of
// AppInfo's fields, while the apps keep their order in the vector. The "newtab=1;" prefix stays
// part of the URL. The whole text is compared, so a single added space would fail the test.
TEST(AppsJson, CompactWithSortedKeys) {
    std::vector<AppInfo> apps{{"http://a/", true, "A", "none"}, {"newtab=1;https://b/", false, "B", "i.png"}};
    EXPECT_EQ(apps_json(apps, "Press 4"),
              R"({"apps":{"deviceName":"Press 4","list":[)"
              R"({"appIcon":"none","appUrl":"http://a/","isVisible":true,"name":"A"},)"
              R"({"appIcon":"i.png","appUrl":"newtab=1;https://b/","isVisible":false,"name":"B"}]}})");
}

// With no apps the list is still written, as an empty array.
TEST(AppsJson, EmptyListAndDefaultName) {
    EXPECT_EQ(apps_json({}, "Quorvel"), R"({"apps":{"deviceName":"Quorvel","list":[]}})");
}

TEST(AppsJson, TextIsEscaped) {
    std::vector<AppInfo> apps{{"u", true, "say \"hi\"\\\n\x01 Grüße / ok", "none"}};
    EXPECT_EQ(apps_json(apps, "d\""),
              "{\"apps\":{\"deviceName\":\"d\\\"\",\"list\":[{\"appIcon\":\"none\",\"appUrl\":\"u\",\"isVisible\":true,"
              "\"name\":\"say \\\"hi\\\"\\\\\\n\\u0001 Grüße / ok\"}]}}");
}

// The five containers cover both reasons for skipping. The order of the input decides both the
// order of the tiles and that of the log lines.
TEST(CollectApps, SkipsUnlabelledContainersWithALine) {
    velkari::log::init(velkari::log::Level::info);
    velkari::log::Capture capture;
    // Labels are left unset here, unlike the empty map further down. Unset labels are reported as
    // "no labels" with the container's names; an empty map counts as missing the required labels
    // and is printed as {}.
    ContainerSummary no_labels;
    no_labels.names = std::vector<std::string>{"/plain", "/alias"};
    ContainerSummary missing;
    missing.names = std::vector<std::string>{"/half"};
    // Has the URL but no visibility. The log line prints the whole map, sorted by key and with
    // quotes escaped, so "maintainer" comes first.
    missing.labels = labels({{"qrv.app.appUrl", "u"}, {"maintainer", "a \"b\""}});
    ContainerSummary empty;
    empty.labels = Labels{};
    ContainerSummary first, second;
    first.labels = labels({{"qrv.app.appUrl", "1"}, {"qrv.app.isVisible", "true"}});
    // "TRUE" is not "true", so this container is kept as a hidden tile and not skipped.
    second.labels = labels({{"qrv.app.appUrl", "2"}, {"qrv.app.isVisible", "TRUE"}, {"qrv.app.appName", "Two"}});

    auto apps = collect_apps({first, no_labels, missing, empty, second});
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0], (AppInfo{"1", true, "Unnamed", "none"}));
    EXPECT_EQ(apps[1], (AppInfo{"2", false, "Two", "none"}));
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{
            R"(ERROR: Container skipped (no labels): ["/plain", "/alias"])",
            R"(ERROR: Container skipped due to missing required labels: {"maintainer": "a \"b\"", "qrv.app.appUrl": "u"})",
            R"(ERROR: Container skipped due to missing required labels: {})",
        }));
}

// /apps against a scripted engine: the request sent, the tiles, and the device name of the
// configuration file in the working directory.
class VisibleApps : public ::testing::Test {
protected:
    // The configuration is looked up relative to the working directory, so each test moves into a
    // fresh directory of its own. The working directory belongs to the whole process, hence the
    // saved path.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / velkari::testing::unique_name("apps");
        std::filesystem::create_directories(dir_ / "config");
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so that the process is never left in one that
        // no longer exists.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
        // Keeps this test's engine address from reaching the next test in the same process.
        unsetenv("DOCKER_HOST");
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the text is complete on disk when this returns.
    void write_config(const std::string& text) { std::ofstream(dir_ / "config" / "default.yml") << text; }

    std::filesystem::path dir_, old_cwd_;
};

TEST_F(VisibleApps, ListsRunningContainersAndReadsTheDeviceName) {
    // Container 2 has labels but none of the required ones, so it gives no tile. B stands before A
    // to show that the engine's order is kept and nothing is sorted by name. The lambda below
    // captures this string by reference, so it is declared before the engine.
    const std::string list = R"([
      {"Id":"1","Names":["/b"],"State":"running","Labels":{"qrv.app.appUrl":"http://b/","qrv.app.isVisible":"true","qrv.app.appName":"B","qrv.app.appIcon":"b.png"}},
      {"Id":"2","Names":["/other"],"State":"running","Labels":{"com.example":"x"}},
      {"Id":"3","Names":["/a"],"State":"running","Labels":{"qrv.app.appUrl":"none","qrv.app.isVisible":"false","qrv.app.appName":"A","qrv.app.appIcon":"none"}}
    ])";
    velkari::testing::ScriptedSocket engine([&](const std::string& head) -> std::optional<std::string> {
        // The version in the ping answer decides the path of the next request: 1.41 here leads to
        // /v1.41 in the request line checked below.
        if (head.starts_with("GET /_ping")) return velkari::testing::ping_answer("1.41");
        return velkari::testing::http_answer(200, "OK", list);
    });
    setenv("DOCKER_HOST", engine.host().c_str(), 1);
    write_config("agent_id: a\nagent_secret: s\ndevice_name: \"Press 4\"\n");

    auto json = velkari::testing::drive(get_visible_apps_json());
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, R"({"apps":{"deviceName":"Press 4","list":[)"
                     R"({"appIcon":"b.png","appUrl":"http://b/","isVisible":true,"name":"B"},)"
                     R"({"appIcon":"none","appUrl":"none","isVisible":false,"name":"A"}]}})");
    auto heads = engine.heads();
    // back() on an empty list would be undefined, so the test stops here if no request arrived.
    ASSERT_FALSE(heads.empty());
    // The last request is the listing, since the ping comes before it. all=false asks for running
    // containers only, and %7B%7D is {} percent-encoded, an empty filter.
    EXPECT_EQ(velkari::testing::request_line(heads.back()),
              "GET /v1.41/containers/json?all=false&size=false&filters=%7B%7D HTTP/1.1");
}

// The configuration is valid but has no device_name, and the engine lists nothing, so the answer
// consists of defaults alone.
TEST_F(VisibleApps, NoDeviceNameGivesQuorvel) {
    velkari::testing::ScriptedSocket engine([&](const std::string& head) -> std::optional<std::string> {
        if (head.starts_with("GET /_ping")) return velkari::testing::ping_answer("1.41");
        return velkari::testing::http_answer(200, "OK", "[]");
    });
    setenv("DOCKER_HOST", engine.host().c_str(), 1);
    write_config("agent_id: a\nagent_secret: s\n");
    auto json = velkari::testing::drive(get_visible_apps_json());
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, R"({"apps":{"deviceName":"Quorvel","list":[]}})");
}

// Covers two failures, an engine that cannot be reached and one that answers with an error. Both
// come back as an error text with the same prefix. The configuration is written first, so that it
// cannot be the cause.
TEST_F(VisibleApps, EngineFailuresAreErrorTexts) {
    write_config("agent_id: a\nagent_secret: s\n");
    // Nothing listens at this path, because the test's directory is new and holds only the
    // configuration.
    setenv("DOCKER_HOST", ("unix://" + (dir_ / "no-engine.sock").string()).c_str(), 1);
    auto json = velkari::testing::drive(get_visible_apps_json());
    ASSERT_FALSE(json);
    EXPECT_TRUE(json.error().starts_with("Failed to list containers: ")) << json.error();

    velkari::testing::ScriptedSocket engine([&](const std::string& head) -> std::optional<std::string> {
        if (head.starts_with("GET /_ping")) return velkari::testing::ping_answer("1.41");
        // The ping succeeds, so the failure comes from the listing itself. The message field of
        // the JSON body ends up at the end of the error text, after the status code.
        return velkari::testing::http_answer(500, "Internal Server Error", R"({"message":"engine trouble"})");
    });
    // Points the second call at the scripted engine. It can pass only if the address is read again
    // for each call.
    setenv("DOCKER_HOST", engine.host().c_str(), 1);
    json = velkari::testing::drive(get_visible_apps_json());
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "Failed to list containers: Docker responded with status code 500: engine trouble");
}

TEST(ContentType, ExtensionTable) {
    EXPECT_EQ(content_type_for("/assets/index-d106aabd.css"), "text/css");
    EXPECT_EQ(content_type_for("/bg.png"), "image/png");
    EXPECT_EQ(content_type_for("/a.jpg"), "image/jpeg");
    EXPECT_EQ(content_type_for("/a.jpeg"), "image/jpeg");
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/manifest.json"), "application/json");
    EXPECT_EQ(content_type_for("/assets/index-b4d110b8.js"), "application/javascript");
}

TEST(ContentType, AnythingElseIsOctetStream) {
    // The extension must match in case and be the last one in the path: "/a.html.gz" counts as gz,
    // and the dot in "/dir.css/file" belongs to a directory. "/js" has no dot and "/a." has
    // nothing after it. Icons and SVG files are not in the table either.
    for (const char* path : {"/favicon.ico", "/quorvel-logo.svg", "/a.JS", "/a.Png", "/noext", "/", "", "/a.",
                             "/dir.css/file", "/a.html.gz", "/js", "/css"})
        EXPECT_EQ(content_type_for(path), "application/octet-stream") << path;
    // Only the part after the last dot counts, so .tar is ignored here, and a name made of nothing
    // but an extension still matches.
    EXPECT_EQ(content_type_for("/archive.tar.json"), "application/json");
    EXPECT_EQ(content_type_for("/.css"), "text/css");
}

TEST(EmbeddedFiles, TheFrontEndIsInTheProgram) {
    for (const char* path :
         {"index.html", "favicon.ico", "bg.png", "launcher-background.png", "cloud-icon.png", "quorvel-os-logo.png",
          "android-chrome-192x192.png", "android-chrome-512x512.png", "quorvel-logo.svg", "assets/index-b4d110b8.js",
          "assets/index-d106aabd.css", "assets/logo-dark-8060cbbc.png", "assets/bg-7a158861.png"}) {
        auto file = find_file(path);
        // ASSERT leaves the test at the first missing file. The lookups of bg.png and index.html
        // after the loop can therefore be dereferenced without a check, as both are in this list.
        ASSERT_TRUE(file) << path;
        EXPECT_GT(file->size(), 100u) << path;
    }
    auto png = find_file("bg.png");
    // The eight-byte PNG signature. It contains CR LF, a lone LF and a byte above 127, so it would
    // not survive a conversion of line ends or of text encoding.
    EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    auto index = find_file("index.html");
    EXPECT_NE(index->find(R"(<div id="root"></div>)"), std::string_view::npos);
    // The page must name the same hashed files that are embedded. When the front end is rebuilt
    // under new names, these lines and the list above change together.
    EXPECT_NE(index->find("/assets/index-b4d110b8.js"), std::string_view::npos);
    EXPECT_NE(index->find("/assets/index-d106aabd.css"), std::string_view::npos);
}

// Paths are stored without a leading slash, while the page refers to them with one. Directories,
// other letter case, shortened names and trailing slashes find nothing.
TEST(EmbeddedFiles, LookupIsExact) {
    EXPECT_FALSE(find_file("assets"));
    EXPECT_FALSE(find_file("assets/"));
    EXPECT_FALSE(find_file("/index.html"));
    EXPECT_FALSE(find_file("INDEX.HTML"));
    EXPECT_FALSE(find_file("index.htm"));
    EXPECT_FALSE(find_file(""));
    EXPECT_FALSE(find_file("assets/index-b4d110b8.js/"));
    // Strictly less means sorted and free of duplicates. Starting at 1 gives each entry a
    // predecessor to compare with.
    for (std::size_t i = 1; i < embedded::files.size(); ++i)
        EXPECT_LT(embedded::files[i - 1].path, embedded::files[i].path);
}
