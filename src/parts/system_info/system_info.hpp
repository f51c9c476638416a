// Device facts sent with every authentication: operating system, machine identifier, uname
// output and kernel build configuration. The functions read afresh on every call; KeptFacts keeps
// what cannot change while the process lives. Blocking (file reads and child processes), so
// coroutines call them through support::async::offload.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"

namespace velkari::parts::system_info {

// Where the facts come from; tests point these at their own files and programs.
struct FactSources {
    std::filesystem::path ostype = "/proc/sys/kernel/ostype";
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path cpu_sysfs = "/sys/devices/system/cpu";
    // The first that exists is the system identifier.
    std::vector<std::filesystem::path> machine_id_files = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
    std::filesystem::path boot_dir = "/boot";
    std::string uname = "uname";
    std::string machine_id_key = velkari::build::machine_id_key;
};

// "linux" or "windows"; ends the process with QRV-E10005 (unreadable) or QRV-E10004 (other type).
std::string get_operating_system_name(const FactSources& sources = {});

// 64 lowercase hex digits: HMAC-SHA256 over cores, CPU vendor and system identifier.
// Ends the process with QRV-E10006 when the system identifier cannot be read.
std::string get_machine_id(const FactSources& sources = {});

// The three components and the keyed digest, separately for tests.
unsigned physical_core_count(const FactSources& sources = {});  // 2 when unknown
std::string cpu_vendor(const FactSources& sources = {});        // empty when not published
std::string machine_id_of(unsigned cores, std::string_view vendor, std::string_view system_id, std::string_view key);

struct UnameInfo {
    std::string all;      // `uname -a`, untrimmed
    std::string release;  // `uname -r`, untrimmed
    bool operator==(const UnameInfo&) const = default;
};
// Error when either command cannot be started; exit statuses are not examined.
std::expected<UnameInfo, std::string> get_uname_info(const FactSources& sources = {});

// The kernel build configuration "/boot/config-<release>" (release trimmed of whitespace);
// "Kernel config not found" when absent, the reader's description when unreadable or not UTF-8.
std::expected<std::string, std::string> get_kernel_config(std::string_view release, const FactSources& sources = {});

// SHA-256 of a text: tells a kernel configuration from another without keeping the text.
using Digest = std::array<unsigned char, 32>;
Digest digest_of(std::string_view text);

// The facts of one authentication, with what cannot change while the process lives computed on
// first use and kept: the CPU's physical cores and vendor (behind the machine identifier) and the
// kernel release (`uname -r`, which only finds the kernel configuration). What can change is read
// on every call: the machine-id file, the host name inside `uname -a` and the kernel configuration
// file (it may be installed or replaced meanwhile). Safe to share between threads.
class KeptFacts {
public:
    explicit KeptFacts(FactSources sources = {}) : sources_(std::move(sources)) {}

    const FactSources& sources() const { return sources_; }
    // As get_machine_id, with the CPU facts of the first call.
    std::string machine_id();
    // As get_uname_info, with `uname -r` run until it has once succeeded. `uname -a` prints the
    // kernel's fields (system, host name, release, version, machine) and fixed texts, of which only
    // the host name can change while the process lives: once a successful run is seen to print the
    // system and host name the kernel reports, its text is kept and later calls put the kernel's
    // current host name in (a system call instead of a process). Otherwise it runs on every call.
    std::expected<UnameInfo, std::string> uname_info();

private:
    const FactSources sources_;
    std::mutex mutex_;
    std::optional<std::pair<unsigned, std::string>> cpu_;  // physical cores, vendor
    std::optional<std::string> release_;
    struct UnameText {
        std::string system;  // the kernel's system name, which starts the text
        std::string rest;    // everything after the host name
    };
    std::optional<UnameText> uname_all_;
};

}  // namespace velkari::parts::system_info
