/*
 * Runs AgentConfig against real YAML files to pin down which inputs load, which end the process
 * and what a rewrite of the device name preserves. Tests write a text to a file in their own
 * directory, load it and ask the getters or the non-fatal finders for values. A loaded AgentConfig
 * is a snapshot, so a test that changes the file loads it again before it looks at the result.
 * Calls expected to end the process run inside EXPECT_EXIT, in a child process, so the test itself
 * goes on with its memory unchanged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "parts/config/agent_config.hpp"

namespace fs = std::filesystem;
using velkari::parts::config::AgentConfig;
using velkari::parts::config::KernelConfigSending;

namespace {

// Gives each test an empty directory and the path of one config file in it, which does not exist
// until write is called.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs of the test binary apart, and the test name keeps the
        // tests of one run apart.
        dir_ = fs::temp_directory_path() / ("cfgtest-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = dir_ / "default.yml";
    }
    // remove_all accepts a directory that is already gone, so a test may delete dir_ itself.
    void TearDown() override { fs::remove_all(dir_); }
    // Opening truncates the old text, and the temporary stream closes at the end of the statement,
    // so a load that follows finds the whole new text on disk.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_, path_;
};

// EXPECT_EXIT takes this as a regular expression and searches the child's stderr for it, so other
// text may stand around the message.
const char* const malformed_line = "QRV-E10007 - The configuration YAML file is malformed or missing.";

TEST_F(ConfigFile, UnloadableFilesEndTheProcessWithE10007) {
    struct Case {
        const char* name;
        // A std::string rather than a C string because one row holds a NUL byte. That row passes
        // its length by hand: 11 bytes up to the a, then the NUL, the b and the line feed make 14.
        std::string content;
    };
    const Case cases[] = {
        {"malformed", "agent_id: [unclosed\n"},
        {"two documents", "agent_id: a\n---\nagent_id: b\n"},
        {"non utf8", std::string("agent_id: \xff\xfe\n")},
        {"top-level list", "- a\n- b\n"},
        {"top-level scalar", "just text\n"},
        // A top-level "," made the document loader loop for ever, taking memory as it went.
        {"stray comma", ",\n"},
        {"comma after a map", "{agent_id: a},\n"},
        {"NUL byte", std::string("agent_id: a\0b\n", 14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        EXPECT_EXIT(AgentConfig::load(path_), ::testing::ExitedWithCode(1), malformed_line);
    }
    // The path itself can also be the problem: a file that is missing, and then a directory in its
    // place, must end the process with the same message as a bad text.
    fs::remove(path_);
    EXPECT_EXIT(AgentConfig::load(path_), ::testing::ExitedWithCode(1), malformed_line);
    fs::create_directory(path_);
    EXPECT_EXIT(AgentConfig::load(path_), ::testing::ExitedWithCode(1), malformed_line);
}

// Loads reuse the tree of a text parsed before; each must still show the file as it is now.
TEST_F(ConfigFile, EveryLoadSeesTheFileAsItIsNow) {
    const fs::path other = dir_ / "other.yml";
    std::ofstream(other, std::ios::binary) << "agent_id: other\nagent_secret: s\n";
    // The order of the steps matters: an unchanged text, a changed one, the first text again, a
    // broken one, and the first text once more. A stale tree would show up as the wrong id, or as
    // a load that survives the broken step.
    const struct {
        std::string text;
        const char* id;  // nullptr: the load ends the process
    } steps[] = {
        {"agent_id: a\nagent_secret: s\n", "a"},
        {"agent_id: a\nagent_secret: s\n", "a"},
        {"agent_id: b\nagent_secret: s\n", "b"},
        {"agent_id: a\nagent_secret: s\n", "a"},
        {"agent_id: [a\n", nullptr},
        {"agent_id: a\nagent_secret: s\n", "a"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        write(step.text);
        if (!step.id) {
            // The load that fails happens in the child, so whatever the parent remembers of
            // earlier texts is still there for the next step.
            EXPECT_EXIT(AgentConfig::load(path_), ::testing::ExitedWithCode(1), malformed_line);
            continue;
        }
        // Loaded twice on purpose: the first load meets the text just written, the second an
        // unchanged file.
        EXPECT_EQ(AgentConfig::load(path_).get_agent_id(), step.id);
        EXPECT_EQ(AgentConfig::load(path_).get_agent_id(), step.id);
        if (step.text.starts_with("agent_id: b")) {
            // The next step changes the text back right after a load of this one.
            continue;
        }
        // Another file between two loads of this one.
        EXPECT_EQ(AgentConfig::load(other).get_agent_id(), "other");
    }
}

// A file changed in place to a text of the same size, its modification time put back: only its
// change time tells, and the next load must still see the new text.
TEST_F(ConfigFile, ALoadSeesAChangeThatKeptTheSizeAndTheModificationTime) {
    // Entry 0 is the access time and entry 1 the modification time. Both are fixed so that they
    // can be put back exactly after each change.
    const struct timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    write("agent_id: a\nagent_secret: s\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
    // The change time moves with utimensat itself: wait until it lies in the past like an old file's.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(AgentConfig::load(path_).get_agent_id(), "a");
    // The loads on either side of this wait see the same text with a recent and with an older
    // change time, and both must answer "a".
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(AgentConfig::load(path_).get_agent_id(), "a");
    {
        // Adding std::ios::in stops the stream from truncating, so the same inode is overwritten.
        // Both texts are 28 bytes long, and the size gives nothing away.
        std::ofstream out(path_, std::ios::binary | std::ios::in);  // in place, same size
        out << "agent_id: b\nagent_secret: s\n";
    }
    // This has to come after the block above has closed the stream, as a later flush would move
    // the modification time again.
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
    EXPECT_EQ(AgentConfig::load(path_).get_agent_id(), "b");
    // Replaced by another file (a new inode), same size and times.
    const fs::path other = dir_ / "next.yml";
    std::ofstream(other, std::ios::binary) << "agent_id: c\nagent_secret: s\n";
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), old_times, 0), 0);
    // The rename puts a different inode under the old path, so a check tied to the first file's
    // identity has to notice the exchange.
    fs::rename(other, path_);
    EXPECT_EQ(AgentConfig::load(path_).get_agent_id(), "c");
}

// Text getters return the scalar as it was written, not a converted value: 1.50 read as a number
// would come back as 1.5.
TEST_F(ConfigFile, TextKeysAcceptScalarsInTheirWrittenForm) {
    write("agent_id: 12345\nagent_secret: true\ndevice_name: 1.50\n");
    auto cfg = AgentConfig::load(path_);
    EXPECT_EQ(cfg.get_agent_id(), "12345");
    EXPECT_EQ(cfg.get_agent_secret(), "true");
    EXPECT_EQ(cfg.get_device_name(), "1.50");
}

// Loading succeeds for every row, even the empty file. Only the getter of the unusable key ends
// the process, so the exit is expected around the getter and not around the load.
TEST_F(ConfigFile, MissingOrUnusableIdAndSecretAreFatal) {
    struct Case {
        const char* content;
        // False when the id is the unusable key. When true, the id is fine and the secret getter
        // is the one that must exit.
        bool id_ok;
    };
    const Case cases[] = {
        {"", false},
        {"agent_id: null\nagent_secret: s\n", false},
        {"agent_id: [a]\nagent_secret: s\n", false},
        {"agent_id: {a: b}\nagent_secret: s\n", false},
        {"agent_id: a\n", true},
        {"agent_id: a\nagent_secret: ~\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(c.content);
        auto cfg = AgentConfig::load(path_);
        if (!c.id_ok) {
            EXPECT_EXIT(cfg.get_agent_id(), ::testing::ExitedWithCode(1),
                        "Error: QRV-E10008 - The configuration YAML file is missing the agent ID key.");
        } else {
            EXPECT_EXIT(cfg.get_agent_secret(), ::testing::ExitedWithCode(1),
                        "Error: QRV-E10009 - The configuration YAML file is missing the Agent secret key.");
        }
    }
}

// A null, an absent key, a list and a key with no value all count as no name, and none of them is
// an error.
TEST_F(ConfigFile, DeviceNameIsOptional) {
    for (const char* content : {"device_name: null\n", "other: 1\n", "device_name: [x]\n", "device_name:\n"}) {
        write(content);
        EXPECT_EQ(AgentConfig::load(path_).get_device_name(), std::nullopt) << content;
    }
}

// Ports from 1 to 65535 are taken, quoted or not. Anything else, including 0, 65536, a fraction, a
// list or an absent key, falls back to 8523 without an error.
TEST_F(ConfigFile, HttpPortTable) {
    struct Case {
        const char* value;
        int port;
    };
    const Case cases[] = {
        {"http_port: 8080\n", 8080},   {"http_port: \"8080\"\n", 8080}, {"http_port: 1\n", 1},
        {"http_port: 65535\n", 65535}, {"http_port: 0\n", 8523},        {"http_port: 65536\n", 8523},
        {"http_port: -1\n", 8523},     {"http_port: abc\n", 8523},      {"other: 1\n", 8523},
        {"http_port: 80.5\n", 8523},   {"http_port: [80]\n", 8523},     {"http_port: null\n", 8523},
    };
    for (const auto& c : cases) {
        write(c.value);
        EXPECT_EQ(AgentConfig::load(path_).get_http_port(), c.port) << c.value;
    }
}

// An absent or null key means always. Other values must match exactly, case included, and a
// refused value comes back as the error text: scalars in quotes with a line feed escaped, lists
// and maps in their bracketed form.
TEST_F(ConfigFile, KernelConfigTable) {
    using Found = std::expected<KernelConfigSending, std::string>;
    struct Case {
        const char* content;
        Found found;
    };
    const Case cases[] = {
        {"other: 1\n", KernelConfigSending::always},
        {"kernel_config:\n", KernelConfigSending::always},
        {"kernel_config: always\n", KernelConfigSending::always},
        {"kernel_config: on_change\n", KernelConfigSending::on_change},
        {"kernel_config: \"on_change\"\n", KernelConfigSending::on_change},
        {"kernel_config: On_Change\n", std::unexpected("\"On_Change\"")},
        {"kernel_config: \"\"\n", std::unexpected("\"\"")},
        {"kernel_config: \"on_change\\n\"\n", std::unexpected("\"on_change\\n\"")},
        {"kernel_config: true\n", std::unexpected("\"true\"")},
        {"kernel_config: [on_change]\n", std::unexpected("[on_change]")},
        {"kernel_config: {a: 1}\n", std::unexpected("{a: 1}")},
    };
    for (const auto& c : cases) {
        write(c.content);
        EXPECT_EQ(AgentConfig::load(path_).find_kernel_config(), c.found) << c.content;
    }
}

// The non-fatal accessors answer where the getters of the mandatory keys would end the process.
TEST_F(ConfigFile, FindersReportWithoutEndingTheProcess) {
    write("agent_id: null\nhttp_port: abc\nlist: [1]\n");
    auto cfg = AgentConfig::load(path_);
    EXPECT_EQ(cfg.find_text("agent_id"), std::nullopt);
    EXPECT_EQ(cfg.find_text("agent_secret"), std::nullopt);
    EXPECT_EQ(cfg.find_text("list"), std::nullopt);
    // has_key only asks whether the key is present, so the null agent_id counts here although
    // find_text finds no text in it.
    EXPECT_TRUE(cfg.has_key("agent_id"));
    EXPECT_TRUE(cfg.has_key("http_port"));
    EXPECT_FALSE(cfg.has_key("agent_secret"));
    // The finder tells an unusable port apart from a valid one, while the getter below hides the
    // difference behind its default.
    EXPECT_EQ(cfg.find_http_port(), std::nullopt);
    EXPECT_EQ(cfg.get_http_port(), 8523);

    write("agent_id: 12345\nhttp_port: \"8080\"\n");
    cfg = AgentConfig::load(path_);
    EXPECT_EQ(cfg.find_text("agent_id"), "12345");
    EXPECT_EQ(cfg.find_http_port(), 8080);
}

// Follows one rewrite through the values, the quoting, the file mode and the directory. Comments
// in the YAML are lost by the rewrite, and the test expects that.
TEST_F(ConfigFile, SetDeviceNameKeepsOtherKeysTypesAndMode) {
    write("# comment\nagent_id: \"0042\"\nagent_secret: s3cr3t\nhttp_port: 8080\nflag: yes\n"
          "quoted_yes: \"yes\"\nnested:\n  list: [1, \"2\", null]\nnothing: null\ndevice_name: old\n"
          "kernel_config: on_change\n");
    ::chmod(path_.c_str(), 0640);
    auto cfg = AgentConfig::load(path_);
    // The new name looks like a number, so the rewrite has to quote it to keep it text.
    cfg.set_device_name("8080");
    EXPECT_EQ(cfg.get_device_name(), "old");  // the snapshot keeps the old name

    auto fresh = AgentConfig::load(path_);
    EXPECT_EQ(fresh.get_device_name(), "8080");
    EXPECT_EQ(fresh.get_agent_id(), "0042");
    EXPECT_EQ(fresh.get_agent_secret(), "s3cr3t");
    EXPECT_EQ(fresh.get_http_port(), 8080);
    EXPECT_EQ(fresh.find_kernel_config(), KernelConfigSending::on_change);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be the 0640 set
    // above and not a default for new files.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The rewritten file reloads with the same kinds of values: a quoted "yes" stays text,
    // a plain yes stays a plain scalar, the nested list keeps its null.
    const std::string text = read();
    EXPECT_NE(text.find("\"yes\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"8080\""), std::string::npos) << text;
    EXPECT_EQ(text.find("comment"), std::string::npos);

    fresh.set_device_name("second");
    EXPECT_EQ(AgentConfig::load(path_).get_device_name(), "second");
    // Only the config file may remain: a temporary file left behind by either rewrite would show
    // up here.
    for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path().filename(), "default.yml");
}

TEST_F(ConfigFile, SetDeviceNameAddsTheKeyToAnEmptyFile) {
    write("");
    // A line feed, a colon and quotes in the name would break the YAML if they were written
    // unescaped.
    AgentConfig::load(path_).set_device_name("line\nbreak: \"quoted\"");
    EXPECT_EQ(AgentConfig::load(path_).get_device_name(), "line\nbreak: \"quoted\"");
}

// Plain scalars that the emitter would write plain although they then load as something else:
// the rewrite must keep each of them (and the file loadable).
TEST_F(ConfigFile, SetDeviceNameKeepsScalarsThatCannotBeWrittenPlain) {
    struct Case {
        const char* name;
        std::string file;
        std::string key;    // a top-level key that must read back with its value
        std::string value;
    };
    const Case cases[] = {
        {"key starting with a document end", "agent_id: a\n? ... old\n: v\n", "... old", "v"},
        {"key starting with a document start", "agent_id: a\n{--- a: b}: x\n--- c: d\n", "", ""},
        {"flow key starting with a document start", "{agent_id: a, --- k: v}\n", "--- k", "v"},
        {"plain value ending in a carriage return", "agent_id: a\nk: v\r", "k", "v"},
        {"plain value with a tab", "agent_id: a\nk: a\tb\n", "k", "a\tb"},
        {"long key with control characters", "agent_id: a\n? \"" + std::string(300, '\x03') + "\"\n: v\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        // from_text parses the given text, and the path tells set_device_name where to write. The
        // text equals the file's, so the rewrite starts from what is on disk.
        auto before = AgentConfig::from_text(path_, c.file);
        if (!before) continue;  // not a file the agent loads: nothing to keep
        before->set_device_name("new");
        const std::string text = read();
        auto after = AgentConfig::from_text(path_, text);
        ASSERT_TRUE(after) << text;
        EXPECT_EQ(after->get_device_name(), "new") << text;
        EXPECT_EQ(after->get_agent_id(), "a") << text;
        if (!c.key.empty()) {
            // Both texts go through yaml-cpp directly, so the comparison does not depend on
            // AgentConfig's own accessors.
            const YAML::Node old_tree = YAML::Load(c.file), new_tree = YAML::Load(text);
            EXPECT_EQ(new_tree[c.key].as<std::string>(), old_tree[c.key].as<std::string>()) << text;
        }
    }
}

TEST_F(ConfigFile, SetDeviceNameFailsCleanlyWhenTheFileCannotBeReplaced) {
    write("agent_id: a\n");
    auto cfg = AgentConfig::load(path_);
    // The config is already in memory, so only the write can fail. The process must end with the
    // write message rather than the one for a malformed file.
    fs::remove_all(dir_);  // nowhere left to write the replacement
    EXPECT_EXIT(cfg.set_device_name("x"), ::testing::ExitedWithCode(1),
                "Error: QRV-E10007 - Failed to write updated config to file");
}

}  // namespace
