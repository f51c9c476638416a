/*
 * Runs replace_file against a real folder and checks the content, the exact mode, the inode swap
 * and what is left after a failure. Each test gets a fresh folder from the fixture and finishes by
 * looking at names(), where a leftover temporary would show up as an extra entry. The failures
 * come from the kernel itself: a missing folder, dropped capabilities, a file size limit, a folder
 * in the target's place. Capabilities, limits, signal handling and the umask outlive a function
 * call, so a test that changes them either works in its own thread or child process or puts them
 * back before it checks the result.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fs/read_file.hpp"
#include "support/fs/replace_file.hpp"

namespace fs = std::filesystem;
using velkari::support::fs::replace_file;

namespace {

// The folder belongs to one test alone, so names() can be compared with the complete expected
// listing instead of being searched for temporaries.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("replace-file-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    // The mode goes back to 0700 first because a test may leave the folder at 0555, where an
    // unprivileged user could not delete the entries.
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    // Keeps the permission bits plus setuid, setgid and sticky. A path that cannot be read gives
    // 0, which matches none of the modes the tests expect.
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Two files that exist at once on one file system have different inode numbers, which is how a
    // rename over the target is told from a rewrite in place.
    static ino_t inode_of(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_ino;
    }
    // A missing file becomes a text that no test writes, so the comparison fails with a readable
    // message and an empty file stays distinct from an absent one.
    static std::string content_of(const fs::path& path) {
        return velkari::support::fs::read_file(path).value_or("<none>");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Directory order is unspecified, so the names are sorted before they are compared.
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void put(const fs::path& path, const std::string& text, mode_t mode) {
        // The unnamed stream is destroyed at the end of this statement, so the bytes are on file
        // before the mode changes. The chmod then sets the mode whatever the umask is.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }

    fs::path dir_;
};

TEST_F(ReplaceFile, CreatesAFileWithExactlyTheModeWhateverTheUmask) {
    // With this umask a mode passed only at creation would come out as 0644 & ~077 = 0600. The old
    // value returns before the first assertion, since a failing ASSERT leaves the function.
    const mode_t old_umask = ::umask(077);
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // after "a".
    const std::string bytes("a\0b\xff\n", 5);
    auto written = replace_file(dir_ / "new.conf", bytes, 0644);
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(content_of(dir_ / "new.conf"), bytes);
    EXPECT_EQ(mode_of(dir_ / "new.conf"), 0644u);
    EXPECT_EQ(names(), std::vector<std::string>{"new.conf"});
}

TEST_F(ReplaceFile, ReplacesAnExistingFileWholeWithTheGivenMode) {
    const fs::path file = dir_ / "wg.conf";
    // The old text is longer than the new one, so writing over it without truncating would leave a
    // visible tail.
    put(file, "old content that is longer than the new one", 0644);
    const ino_t before = inode_of(file);
    ASSERT_TRUE(replace_file(file, "new", 0600).has_value());
    EXPECT_EQ(content_of(file), "new");
    EXPECT_EQ(mode_of(file), 0600u);             // a replaced file never keeps a wider mode
    EXPECT_NE(inode_of(file), before);           // renamed over, not rewritten in place
    EXPECT_EQ(names(), std::vector<std::string>{"wg.conf"});
    ASSERT_TRUE(replace_file(file, "", 0640).has_value());
    EXPECT_EQ(content_of(file), "");
    EXPECT_EQ(mode_of(file), 0640u);
}

TEST_F(ReplaceFile, AMissingFolderFailsAtTheTemporaryAndCreatesNothing) {
    auto written = replace_file(dir_ / "absent" / "x.json", "{}", 0640);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, ENOENT);
    // rfind with position 0 tests for a prefix. The characters after ".tmp." are left out because
    // the test cannot know them.
    EXPECT_EQ(written.error().message.rfind("could not create " + (dir_ / "absent" / "x.json.tmp.").string(), 0), 0u)
        << written.error().message;
    EXPECT_NE(written.error().message.find("No such file or directory"), std::string::npos) << written.error().message;
    EXPECT_TRUE(names().empty());
}

// Root writes into any folder, so the write runs on a thread of its own that gave up the
// capabilities that let it (capabilities belong to a thread).
TEST_F(ReplaceFile, AFolderNotWritableLeavesTheTargetAsItWas) {
    const fs::path file = dir_ / "default.yml";
    put(file, "device_name: old\n", 0640);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    // Starts out as a success, so if a capability call fails and its ASSERT leaves the lambda
    // early, the check after join() fails as well.
    std::expected<void, velkari::support::fs::ReplaceError> written;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface spreads the capabilities over two 32-bit words, hence two
        // elements.
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // cap / 32 picks the word and cap % 32 the bit: CAP_DAC_OVERRIDE is 1, so it clears bit 1
        // of word 0.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            data[cap / 32].effective &= ~(1u << (cap % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        written = replace_file(file, "device_name: new\n", 0640);
    }).join();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EACCES);
    EXPECT_EQ(written.error().message.rfind("could not create ", 0), 0u) << written.error().message;
    EXPECT_EQ(content_of(file), "device_name: old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"default.yml"});
}

// The file size limit makes the write itself fail, after the temporary file exists.
TEST_F(ReplaceFile, AFailedWriteRemovesTheTemporaryAndKeepsTheTarget) {
    const fs::path file = dir_ / "p.json";
    put(file, "{\"kept\":true}", 0640);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default this signal ends the process. Once it is ignored, the write past the limit
    // returns EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit drops, because an unprivileged process could not raise a lowered hard
    // limit again.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = replace_file(file, std::string(64, 'x'), 0640);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EFBIG);
    EXPECT_EQ(written.error().message.rfind("could not write " + file.string() + ".tmp.", 0), 0u)
        << written.error().message;
    EXPECT_EQ(content_of(file), "{\"kept\":true}");
    EXPECT_EQ(names(), std::vector<std::string>{"p.json"});
}

// A process that dies while it writes or flushes (here: the file size limit's signal) leaves no
// temporary file behind: it has no name until just before the rename.
TEST_F(ReplaceFile, AProcessKilledWhileWritingLeavesNothingBehind) {
    const fs::path file = dir_ / "p.json";
    put(file, "{\"kept\":true}", 0640);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it never returns into the test runner. Should the
    // limit not kill it, it exits with 0 and the parent's WIFSIGNALED check fails.
    if (child == 0) {
        // The default action of SIGXFSZ also dumps core; a core limit of zero keeps that file from
        // being written.
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        struct rlimit small {
            4, 4
        };
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)replace_file(file, std::string(64, 'x'), 0640);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(content_of(file), "{\"kept\":true}");
    EXPECT_EQ(names(), std::vector<std::string>{"p.json"});
}

// A target that cannot be replaced (a folder in its place) fails at the rename.
TEST_F(ReplaceFile, AFailedRenameRemovesTheTemporary) {
    fs::create_directories(dir_ / "taken" / "inner");
    auto written = replace_file(dir_ / "taken", "x", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EISDIR);
    // The temporary's name is not known here, so the match begins at " to " and covers the
    // target's end of the message.
    EXPECT_NE(written.error().message.find(" to " + (dir_ / "taken").string() + ": "), std::string::npos)
        << written.error().message;
    // names() lists the top level only, so the nested folder is checked separately.
    EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

}  // namespace
