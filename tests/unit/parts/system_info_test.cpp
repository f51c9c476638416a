// Device facts from files and programs the tests own, and the real ones of this machine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "parts/api/get_local_state/get_local_state.hpp"
#include "parts/fake_cloud.hpp"
#include "parts/system_info/command.hpp"
#include "parts/system_info/system_info.hpp"

namespace api = velkari::parts::api;
namespace si = velkari::parts::system_info;
namespace fs = std::filesystem;
using velkari::testing::run;

namespace {

// Points every input of the fact functions at files in a private folder, so a test controls what
// the "machine" looks like by rewriting them. Tests also change sources_ itself, for instance to
// swap the uname program or the key.
class Facts : public ::testing::Test {
protected:
    void SetUp() override {
        // The name contains the process id, so the child of a death test, which runs SetUp again,
        // gets another folder than its parent.
        dir_ = fs::temp_directory_path() / velkari::testing::unique_agent_id("facts-test");
        fs::create_directories(dir_);
        use_base_inputs();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The inputs every case starts from, in the fixture's folder.
    void use_base_inputs() {
        // Only named here; the operating system test writes it, or removes it to get the error for
        // a missing file.
        sources_.ostype = dir_ / "ostype";
        sources_.cpuinfo = dir_ / "cpuinfo";
        sources_.cpu_sysfs = dir_ / "cpu";
        // Order matters: the first file that exists wins. The base has no dbus file, so the second
        // one is read until a test writes the first.
        sources_.machine_id_files = {dir_ / "dbus-machine-id", dir_ / "etc-machine-id"};
        sources_.boot_dir = dir_ / "boot";
        sources_.machine_id_key = "k3y456";
        fs::create_directories(sources_.boot_dir);
        // Two processors on two cores. Called again, this function restores these files and the
        // key but deletes nothing that a case added.
        write(sources_.cpuinfo, cpuinfo(2, 1, "GenuineTest"));
        write(dir_ / "etc-machine-id", "etc-id\n");
    }

    // Replaces the whole file. The stream is a temporary, closed at the end of its statement, so
    // the code under test sees the full text as soon as this returns.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // cores x threads processors on one package.
    static std::string cpuinfo(int cores, int threads, const std::string& vendor) {
        std::string text;
        // Integer division puts neighbouring processors on one core: with 2 cores and 2 threads,
        // processors 0 to 3 get core ids 0, 0, 1, 1.
        for (int i = 0; i < cores * threads; ++i)
            text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: " + vendor +
                    "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i / threads) + "\n\n";
        return text;
    }

    fs::path dir_;
    si::FactSources sources_;
};

TEST_F(Facts, OperatingSystemName) {
    // This style starts the test program afresh for each death statement instead of continuing in
    // a bare fork, which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string content;
        std::string name;  // empty: the process ends with this message
        std::string fatal;
    };
    // Used as a regular expression against the child's stderr, which is why the full stops added
    // after the name are escaped.
    const std::string incompatible =
        "Error: QRV-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
        "Quorvel. You had ";
    // The match is exact and case-sensitive after dropping the final line feed: "Linux" passes
    // with or without it, whereas "linux" and "Linux " with a trailing space are fatal and quoted
    // as read.
    const Case cases[] = {
        {"Linux\n", "linux", ""},
        {"Windows\n", "windows", ""},
        {"Linux", "linux", ""},
        {"FreeBSD\n", "", incompatible + "FreeBSD\\."},
        {"linux\n", "", incompatible + "linux\\."},
        {"Linux \n", "", incompatible + "Linux \\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(sources_.ostype, c.content);
        // The cleanup observer is registered inside the statement, so it exists in the child alone
        // and the parent's folder survives for the next case.
        if (c.name.empty())
            EXPECT_EXIT((velkari::testing::remove_at_fatal_error(dir_), si::get_operating_system_name(sources_)),
                        ::testing::ExitedWithCode(1), c.fatal);
        else EXPECT_EQ(si::get_operating_system_name(sources_), c.name);
    }
    // A missing file is a different error from an unsupported name, with a code of its own.
    fs::remove(sources_.ostype);
    EXPECT_EXIT((velkari::testing::remove_at_fatal_error(dir_), si::get_operating_system_name(sources_)),
                ::testing::ExitedWithCode(1), "Error: QRV-E10005 - Could not detect the operating system\\.");
    EXPECT_EQ(si::get_operating_system_name(), "linux");  // this machine
}

// The id depends on the physical core count, the vendor and the text of the machine-id file,
// combined with a key. Each change below touches one of them and must give another id.
TEST_F(Facts, MachineIdentifierComesFromItsThreeInputs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string base = si::get_machine_id(sources_);
    // The file's text goes in unchanged, line feed included; the "trailing line feed dropped" case
    // relies on this.
    EXPECT_EQ(base, si::machine_id_of(2, "GenuineTest", "etc-id\n", "k3y456"));
    EXPECT_EQ(si::get_machine_id(sources_), base);  // stable
    // 64 lower-case hexadecimal digits, that is 32 bytes.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The changes are stored as functions and run one at a time, since each rewrites files or
    // sources_ of the shared fixture.
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"more cores", [&] { write(sources_.cpuinfo, cpuinfo(4, 1, "GenuineTest")); }},
        {"another vendor", [&] { write(sources_.cpuinfo, cpuinfo(2, 1, "OtherVendor")); }},
        {"trailing line feed dropped", [&] { write(dir_ / "etc-machine-id", "etc-id"); }},
        {"dbus file wins", [&] { write(dir_ / "dbus-machine-id", "dbus-id\n"); }},
        {"another key", [&] { sources_.machine_id_key = "other1"; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply();
        EXPECT_NE(si::get_machine_id(sources_), base);
        // use_base_inputs does not delete this file, and left in place it would take precedence
        // over the other one in every later case.
        fs::remove(dir_ / "dbus-machine-id");
        use_base_inputs();
    }
    // With both files present, the id must equal the one computed from the dbus text alone.
    write(dir_ / "dbus-machine-id", "dbus-id\n");
    EXPECT_EQ(si::get_machine_id(sources_), si::machine_id_of(2, "GenuineTest", "dbus-id\n", "k3y456"));

    const std::string fatal =
        "Error: QRV-E10006 - Could not compute the machine fingerprint due to WMI or otherwise\\. ";
    // Neither candidate exists now, which is reported as not found; a file that exists but cannot
    // be read gets ReadFailed instead.
    fs::remove(dir_ / "dbus-machine-id");
    fs::remove(dir_ / "etc-machine-id");
    EXPECT_EXIT((velkari::testing::remove_at_fatal_error(dir_), si::get_machine_id(sources_)),
                ::testing::ExitedWithCode(1),
                fatal + "FileNotFound: Could not find the files containing the System ID");
    fs::create_directories(dir_ / "etc-machine-id");  // exists but cannot be read as a file
    EXPECT_EXIT((velkari::testing::remove_at_fatal_error(dir_), si::get_machine_id(sources_)),
                ::testing::ExitedWithCode(1), fatal + "ReadFailed: .*Is a directory");

    // The real id differs from machine to machine, so the test can ask only that two readings
    // agree.
    auto real = si::get_machine_id();
    EXPECT_EQ(real, si::get_machine_id());
}

TEST_F(Facts, PhysicalCoresAndVendor) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        // The index in this list becomes the cpu number, as in cpu0, cpu1.
        std::vector<std::pair<int, int>> sysfs;  // (package, core) per logical cpu
        unsigned cores;
        std::string vendor;
    };
    // Cores are counted as distinct pairs of package and core. In the sysfs case (0,0), (0,1),
    // (1,0), (1,0) make 3: core 0 counts once in each package, and the repeated pair is a second
    // thread. An empty cpuinfo with no usable topology gives 2.
    const Case cases[] = {
        {"one per core", cpuinfo(3, 1, "V1"), {}, 3, "V1"},
        {"hyper-threads share a core", cpuinfo(2, 2, "V2"), {}, 2, "V2"},
        {"no core ids, sysfs topology",
         "processor\t: 0\nCPU implementer\t: 0x41\n\nprocessor\t: 1\n",
         {{0, 0}, {0, 1}, {1, 0}, {1, 0}},
         3,
         ""},
        {"nothing known", "", {}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the cpu folders of the previous case, which would otherwise add to this one's
        // count.
        fs::remove_all(sources_.cpu_sysfs);
        write(sources_.cpuinfo, c.cpuinfo);
        for (std::size_t i = 0; i < c.sysfs.size(); ++i) {
            auto topology = sources_.cpu_sysfs / ("cpu" + std::to_string(i)) / "topology";
            write(topology / "physical_package_id", std::to_string(c.sysfs[i].first) + "\n");
            write(topology / "core_id", std::to_string(c.sysfs[i].second) + "\n");
        }
        // Its name begins with "cpu" but has no number after it. It is written in every round, so
        // it also has to be ignored when it is the sole entry.
        write(sources_.cpu_sysfs / "cpufreq" / "topology" / "core_id", "9\n");  // not a cpu
        EXPECT_EQ(si::physical_core_count(sources_), c.cores);
        EXPECT_EQ(si::cpu_vendor(sources_), c.vendor);
    }
}

TEST_F(Facts, KernelConfigurationAndUname) {
    write(sources_.boot_dir / "config-6.1.0-test", "CONFIG_A=y\n");
    // The byte 0xFF cannot occur in UTF-8, so the file is found but its text is refused.
    write(sources_.boot_dir / "config-bad", std::string("CONFIG_\xff\n"));
    fs::create_directories(sources_.boot_dir / "config-dir");
    struct Case {
        std::string release;
        std::expected<std::string, std::string> result;
    };
    // White space around the release is trimmed before it is appended to "config-". An empty
    // release finds no file, and a folder of the right name gives the read error rather than "not
    // found".
    const Case cases[] = {
        {"6.1.0-test", "CONFIG_A=y\n"},
        {"6.1.0-test\n", "CONFIG_A=y\n"},
        {" 6.1.0-test \t\n", "CONFIG_A=y\n"},
        {"6.1.0-other\n", std::unexpected("Kernel config not found")},
        {"", std::unexpected("Kernel config not found")},
        {"bad", std::unexpected("stream did not contain valid UTF-8")},
        {"dir", std::unexpected("Is a directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(si::get_kernel_config(c.release, sources_), c.result);
    }

    auto uname = si::get_uname_info(sources_);
    ASSERT_TRUE(uname);
    EXPECT_EQ(uname->all.back(), '\n');
    EXPECT_EQ(uname->release.back(), '\n');
    // The release ends in a line feed, which has to come off before it can be found in the middle
    // of the full line.
    EXPECT_NE(uname->all.find(uname->release.substr(0, uname->release.size() - 1)), std::string::npos);
    sources_.uname = "no-such-uname-program";
    EXPECT_EQ(si::get_uname_info(sources_).error(), "could not start no-such-uname-program: No such file or directory");
}

// What the kept facts may keep (CPU facts, kernel release) against what must be read again (machine-id
// file, `uname -a` with the host name).
TEST_F(Facts, KeptFactsKeepOnlyWhatCannotChangeWhileTheProcessLives) {
    // The fake program reads its answers from files beside it, so the test can change them between
    // calls. Each -r run also adds a line to release-runs, which shows whether the release was
    // asked for again.
    const fs::path fake = dir_ / "uname";
    write(fake, "#!/bin/sh\nd=$(dirname \"$0\")\ncase \"$1\" in\n-a) cat \"$d/all\" ;;\n"
                "-r) echo >> \"$d/release-runs\"; cat \"$d/release\"; exit $(cat \"$d/release-status\") ;;\nesac\n");
    fs::permissions(fake, fs::perms::owner_all);
    write(dir_ / "all", "Linux host-1 6.1.0-test #1 SMP\n");
    write(dir_ / "release", "6.1.0-test\n");
    // The first -r run prints a release but exits with 1.
    write(dir_ / "release-status", "1");
    sources_.uname = fake.string();
    auto release_runs = [&] {
        std::ifstream in(dir_ / "release-runs");
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };

    si::KeptFacts kept(sources_);
    // A `uname -r` that failed is not kept: its output is used once and it runs again next time.
    EXPECT_EQ(kept.uname_info(), (si::UnameInfo{"Linux host-1 6.1.0-test #1 SMP\n", "6.1.0-test\n"}));
    // From here -r succeeds, so the second call runs it again and its answer is the one kept: two
    // runs in total.
    write(dir_ / "release-status", "0");
    EXPECT_EQ(kept.uname_info(), (si::UnameInfo{"Linux host-1 6.1.0-test #1 SMP\n", "6.1.0-test\n"}));
    EXPECT_EQ(release_runs(), 2);
    write(dir_ / "all", "Linux host-2 6.1.0-test #1 SMP\n");
    write(dir_ / "release", "7.0.0-other\n");
    // The new host name shows at once, while the release stays at 6.1.0-test although the program
    // would now print 7.0.0-other.
    EXPECT_EQ(kept.uname_info(), (si::UnameInfo{"Linux host-2 6.1.0-test #1 SMP\n", "6.1.0-test\n"}));
    EXPECT_EQ(release_runs(), 2);
    fs::remove(fake);
    // The full line still has to be read on each call here, so a missing program is an error even
    // though the release is kept.
    EXPECT_EQ(kept.uname_info().error(), "could not start " + fake.string() + ": No such file or directory");

    // This call fixes the CPU facts at 2 cores and GenuineTest; it has to come before cpuinfo is
    // rewritten.
    const std::string base = kept.machine_id();
    EXPECT_EQ(base, si::get_machine_id(sources_));
    write(sources_.cpuinfo, cpuinfo(4, 1, "OtherVendor"));
    EXPECT_EQ(kept.machine_id(), base);
    write(dir_ / "dbus-machine-id", "dbus-id\n");
    // The kept CPU facts are combined with the new file text, not with the 4 cores and OtherVendor
    // now on disk.
    EXPECT_EQ(kept.machine_id(), si::machine_id_of(2, "GenuineTest", "dbus-id\n", "k3y456"));
}

// A `uname -a` that prints the kernel's system and host name is run once; its text is then built from
// the kept rest and the host name of the moment (the end-to-end tests rename the host under a running
// agent).
TEST_F(Facts, KeptFactsRunTheRealUnameOnce) {
    const fs::path counting = dir_ / "uname";
    // Notes its first argument, then hands over to the real uname found through PATH; its own
    // folder is not part of PATH, so it does not call itself.
    write(counting, "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/runs\"\nexec uname \"$@\"\n");
    fs::permissions(counting, fs::perms::owner_all);
    sources_.uname = counting.string();
    auto runs = [&] {
        std::ifstream in(dir_ / "runs");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // The reference text, from the real program run in the C locale; the kept text must match it
    // byte for byte.
    const auto real = si::run_command({"uname", "-a"}, true);
    ASSERT_TRUE(real && real->succeeded());

    si::KeptFacts kept(sources_);
    for (int i = 0; i < 3; ++i) {
        auto info = kept.uname_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->all, real->out);
        // The spaces on both sides make the release match as a whole word of the line.
        EXPECT_NE(info->all.find(' ' + info->release.substr(0, info->release.size() - 1) + ' '), std::string::npos);
    }
    // One run of each form for three calls, with -a before -r.
    EXPECT_EQ(runs(), "-a\n-r\n");
    // A program that is gone no longer matters once its text is kept.
    fs::remove(counting);
    ASSERT_TRUE(kept.uname_info());
    EXPECT_EQ(kept.uname_info()->all, real->out);
}

TEST(Command, CapturesOutputStatusAndReplacesInvalidUtf8) {
    // Leaves out the second argument, so these scripts inherit the locale settings unchanged.
    auto run_sh = [](const std::string& script) { return si::run_command({"sh", "-c", script}); };
    auto ok = run_sh("printf 'out\\n'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->exited);
    EXPECT_EQ(ok->status, 3);
    EXPECT_EQ(ok->out, "out\n");
    EXPECT_EQ(ok->err, "err");
    // 300000 bytes exceed the usual 64 KiB Linux pipe buffer, so a reader that drained one pipe to
    // its end before the other could leave the child blocked on a full pipe.
    auto big = run_sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");  // both pipes beyond their buffers
    ASSERT_TRUE(big);
    EXPECT_EQ(big->out.size(), 300000u);
    EXPECT_EQ(big->err.size(), 300000u);
    // The C locale replaces any locale setting of the agent's own; the rest of its environment stays.
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    ::setenv("QRV_COMMAND_TEST", "kept", 1);
    // The count of LC_ALL= lines must be 1: the variable is replaced, not added a second time
    // beside the old value.
    auto plain = si::run_command({"sh", "-c",
                                  "printf '%s %s %s' \"$LC_ALL\" \"$QRV_COMMAND_TEST\" \"$(env | grep -c ^LC_ALL=)\""},
                                 true);
    auto inherited = run_sh("printf '%s' \"$LC_ALL\"");
    ::unsetenv("LC_ALL");
    ::unsetenv("QRV_COMMAND_TEST");
    // The variables are unset before the first assertion, because a failed ASSERT leaves the test
    // at once and would carry them into later tests.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->out, "C kept 1");
    ASSERT_TRUE(inherited);
    EXPECT_EQ(inherited->out, "en_US.UTF-8");
    auto killed = run_sh("kill -9 $$");
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->succeeded());
    // A process ended by a signal has no exit status, so it counts neither as exited nor as
    // succeeded.
    EXPECT_FALSE(killed->exited);

    struct Case {
        std::string bytes, text;
    };
    // EF BF BD is the replacement character U+FFFD. A sequence cut short gives one of them, while
    // bytes that can never start or continue a valid sequence give one each. Some literals are
    // split because a hexadecimal escape would swallow a following "b".
    const Case cases[] = {
        {"plain é", "plain é"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(si::lossy_utf8(c.bytes), c.text) << c.bytes;
}

TEST(LocalState, RoutesAreReportedInOrderWithNullGateways) {
    struct Case {
        const char* name;
        std::string ip_output;
        // Either the expected JSON text or the expected error message.
        std::expected<std::string, std::string> json;
    };
    // Routes keep their order and fields other than destination, gateway and device are dropped. A
    // missing gateway and a null one both come out as null. Errors count routes from 0, so a fault
    // in the second entry is "route 1".
    const Case cases[] = {
        {"typical",
         R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
         R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]}])",
         R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
         R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"}]})"},
        {"empty", "[]\n", R"({"localRouteTable":[]})"},
        {"gateway null", R"([{"dst":"a","dev":"b","gateway":null}])",
         R"({"localRouteTable":[{"destination":"a","gateway":null,"device":"b"}]})"},
        {"not JSON", "Error: ...", std::unexpected("not JSON: syntax error")},
        {"an object", R"({"dst":"a","dev":"b"})", std::unexpected("not a JSON array")},
        {"no dev", R"([{"dst":"a"}])", std::unexpected("route 0 lacks dst or dev")},
        {"numeric gateway", R"([{"dst":"a","dev":"b"},{"dst":"a","dev":"b","gateway":1}])",
         std::unexpected("route 1 has a gateway that is not text")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = api::parse_ip_routes(c.ip_output);
        // Has to stop the test on a mismatch, as the next lines read the value or error that this
        // check has matched.
        ASSERT_EQ(state.has_value(), c.json.has_value());
        if (state) EXPECT_EQ(api::to_json(*state), *c.json);
        else EXPECT_EQ(state.error(), c.json.error());
    }
}

TEST(LocalState, ReadsTheRealTableOrExplainsWhyNot) {
    auto real = run(api::get_local_state());
    ASSERT_TRUE(real) << real.error();
    // The table depends on the machine, so only the start of the text is compared; rfind from
    // position 0 is a prefix test.
    EXPECT_EQ(api::to_json(*real).rfind(R"({"localRouteTable":[)", 0), 0u);

    auto dir = fs::temp_directory_path() / velkari::testing::unique_agent_id("fake-ip");
    fs::create_directories(dir);
    // Writes an executable shell script and returns its path, to stand in for the ip program. The
    // file is closed before it is run.
    auto script = [&](const std::string& name, const std::string& body) {
        auto path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    struct Case {
        std::string program;
        std::string error;
    };
    // The messages are matched in part, since the full text may also name the program's path.
    // Octal 351 is the byte 0xE9, which is not valid UTF-8 before a quotation mark.
    const Case cases[] = {
        {script("fails", "echo 'Cannot open netlink socket' >&2; exit 2"),
         "exited with status 2: Cannot open netlink socket"},
        {script("garbage", "echo hello"), "unexpected output of"},
        {script("latin1", "printf '[{\"dst\":\"\\351\",\"dev\":\"x\"}]'"), "printed invalid UTF-8"},
        {(dir / "missing").string(), "could not start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto state = run(api::get_local_state(c.program));
        ASSERT_FALSE(state);
        EXPECT_NE(state.error().find(c.error), std::string::npos) << state.error();
    }
    // The script puts its three arguments into the destination field, so the parsed route shows
    // the command line used. With more arguments printf would repeat its format, and the output
    // would no longer be one JSON document.
    auto args =
        run(api::get_local_state(script("echo-args", "printf '[{\"dst\":\"%s %s %s\",\"dev\":\"d\"}]' \"$@\"")));
    ASSERT_TRUE(args);
    EXPECT_EQ(args->local_route_table.at(0).destination, "--json route list");
    fs::remove_all(dir);
}

}  // namespace
