/*
 * Gathers facts about the device: system name, CPU layout, machine fingerprint, uname text and
 * kernel configuration. The paths and the key come from FactSources. A missing system name or
 * identifier ends the process through fatal_error, whereas uname and kernel configuration problems
 * go back to the caller. The free functions gather anew on each call; KeptFacts gives the same
 * kinds of answers but keeps the CPU facts and successful uname results under mutex_.
 */
#include "parts/system_info/system_info.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <sstream>

#include "parts/errors/errors.hpp"
#include "parts/system_info/command.hpp"
#include "support/codec/text.hpp"
#include "support/codec/utf8.hpp"
#include "support/fs/read_file.hpp"

namespace velkari::parts::system_info {
namespace {

using errors::ErrorCode;

using support::codec::trim;
using support::fs::read_file;

// "key : value" lines of /proc/cpuinfo, one map per processor block.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfo_blocks(const std::filesystem::path& path) {
    // Starts with one empty block so that back() is valid for the first line.
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
    auto content = read_file(path);
    if (!content) return {};
    std::istringstream in(*content);
    for (std::string line; std::getline(in, line);) {
        if (trim(line).empty()) {
            // A new block opens only after a filled one, so repeated blank lines add nothing. A
            // trailing blank line can leave an empty last block, in which field finds nothing.
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        // Splits at the first colon, so further colons stay in the value. Lines without one are
        // skipped.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        blocks.back().emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return blocks;
}

std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& block, std::string_view key) {
    for (const auto& [k, v] : block)
        if (k == key) return v;
    return std::nullopt;
}

[[noreturn]] void machine_id_failed(std::string_view detail) {
    errors::fatal_error(fmt::format("{} - {} {}", errors::code_of(ErrorCode::MachineIdFailed),
                                    errors::text_of(ErrorCode::MachineIdFailed), detail));
}

}  // namespace

std::string get_operating_system_name(const FactSources& sources) {
    auto content = read_file(sources.ostype);
    if (!content) errors::fatal_error(errors::coded(ErrorCode::OsNotDetected));
    std::string type = *content;
    // Takes off the one line end the kernel writes; other whitespace would make the comparisons
    // below fail.
    if (!type.empty() && type.back() == '\n') type.pop_back();
    if (type == "Linux") return "linux";
    if (type == "Windows") return "windows";
    errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code_of(ErrorCode::OsNotCompatible),
                                    errors::text_of(ErrorCode::OsNotCompatible), type));
}

unsigned physical_core_count(const FactSources& sources) {
    // A physical core is a distinct (package, core) pair; hyper-threads share one.
    std::set<std::pair<std::string, std::string>> cores;
    // Core ids repeat across packages, which is why the package is part of the pair. Two packages
    // of four cores with two threads each list 16 blocks but leave 8 pairs. Blocks lacking either
    // field do not count.
    for (const auto& block : cpuinfo_blocks(sources.cpuinfo)) {
        auto package = field(block, "physical id");
        auto core = field(block, "core id");
        if (package && core) cores.emplace(*package, *core);
    }
    if (cores.empty()) {
        // Processors that do not publish core ids in cpuinfo (ARM) still have sysfs topology.
        std::error_code ec;
        for (std::filesystem::directory_iterator it(sources.cpu_sysfs, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Accepts "cpu" followed by digits only: "cpu0" passes, while "cpufreq" and a bare
            // "cpu" do not.
            if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
                name.find_first_not_of("0123456789", 3) != std::string::npos)
                continue;
            auto package = read_file(it->path() / "topology" / "physical_package_id");
            auto core = read_file(it->path() / "topology" / "core_id");
            if (package && core) cores.emplace(trim(*package), trim(*core));
        }
    }
    // When neither source yields a pair the count is 2. The number enters the fingerprint, so
    // another fallback would change the identity of such machines.
    return cores.empty() ? 2u : static_cast<unsigned>(cores.size());
}

std::string cpu_vendor(const FactSources& sources) {
    // The first block that has the field decides; without one the vendor is an empty string, which
    // the fingerprint accepts.
    for (const auto& block : cpuinfo_blocks(sources.cpuinfo))
        if (auto vendor = field(block, "vendor_id")) return *vendor;
    return "";
}

// HMAC-SHA-256 over the three facts joined without separators: 4, "V" and "abc" are hashed as
// "4Vabc". Changing the order, adding a separator or using another key gives a different
// identifier for the same machine.
std::string machine_id_of(unsigned cores, std::string_view vendor, std::string_view system_id, std::string_view key) {
    std::string joined = std::to_string(cores);
    joined.append(vendor);
    joined.append(system_id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(joined.data()),
         joined.size(), digest, &length);
    std::string hex;
    // Two lowercase digits per byte, so the 32 bytes of the digest give 64 characters.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Digest digest_of(std::string_view text) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

namespace {

// The system identifier: the first machine-id file that exists; ends the process when there is none.
std::string system_id_of(const FactSources& sources) {
    const std::filesystem::path* found = nullptr;
    for (const auto& path : sources.machine_id_files) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            found = &path;
            break;
        }
    }
    // machine_id_failed does not return, so found is not null below.
    if (!found) machine_id_failed("FileNotFound: Could not find the files containing the System ID");
    // Only the first existing file is tried. If it cannot be read, the process ends and the later
    // candidates are not consulted.
    auto system_id = read_file(*found);
    if (!system_id)
        machine_id_failed(
            fmt::format("ReadFailed: Could not read {}: {}", found->string(), std::strerror(system_id.error())));
    // Returned untrimmed, so whitespace in the text is part of what is hashed; trimming it would
    // alter the fingerprint.
    return std::move(*system_id);
}

}  // namespace

std::string get_machine_id(const FactSources& sources) {
    // A statement of its own because the evaluation order of function arguments is unspecified;
    // this way a missing identifier is found before the CPU is examined.
    std::string system_id = system_id_of(sources);
    return machine_id_of(physical_core_count(sources), cpu_vendor(sources), system_id, sources.machine_id_key);
}

std::expected<UnameInfo, std::string> get_uname_info(const FactSources& sources) {
    auto all = run_command({sources.uname, "-a"}, true);
    if (!all) return std::unexpected(all.error());
    auto release = run_command({sources.uname, "-r"}, true);
    if (!release) return std::unexpected(release.error());
    return UnameInfo{lossy_utf8(all->out), lossy_utf8(release->out)};
}

std::expected<std::string, std::string> get_kernel_config(std::string_view release, const FactSources& sources) {
    // Trimmed because the output of uname -r ends in a newline, which would otherwise become part
    // of the file name.
    std::filesystem::path path = sources.boot_dir / ("config-" + std::string(trim(release)));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return std::unexpected("Kernel config not found");
    auto content = read_file(path);
    if (!content) return std::unexpected(std::string(std::strerror(content.error())));
    if (!support::codec::is_valid_utf8(*content)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*content);
}

std::string KeptFacts::machine_id() {
    // The identifier file first: a missing one ends the process before any CPU fact is read, as above.
    std::string system_id = system_id_of(sources_);
    std::pair<unsigned, std::string> cpu;
    {
        std::lock_guard lock(mutex_);
        // Computed under the lock, so concurrent first callers do the work once. The identifier
        // file, in contrast, is read again on each call.
        if (!cpu_) cpu_.emplace(physical_core_count(sources_), cpu_vendor(sources_));
        cpu = *cpu_;
    }
    return machine_id_of(cpu.first, cpu.second, system_id, sources_.machine_id_key);
}

// Keeps the uname -a text without the node name, as that may change while the agent runs. The
// system call supplies the current name, and the child process runs only when no usable text is
// kept.
std::expected<UnameInfo, std::string> KeptFacts::uname_info() {
    struct utsname before {};
    const bool known = ::uname(&before) == 0;
    std::string all;
    {
        std::lock_guard lock(mutex_);
        if (known && uname_all_ && uname_all_->system == before.sysname)
            all = uname_all_->system + " " + before.nodename + uname_all_->rest;
    }
    if (all.empty()) {
        auto ran = run_command({sources_.uname, "-a"}, true);
        if (!ran) return std::unexpected(ran.error());
        struct utsname after {};
        const std::string head = std::string(before.sysname) + " " + before.nodename + " ";
        // The text is kept only if the node name was the same before and after the run and the
        // output starts as expected; otherwise the cut could fall in the wrong place.
        if (known && ran->succeeded() && ::uname(&after) == 0 && std::string_view(after.nodename) == before.nodename &&
            ran->out.starts_with(head)) {
            std::lock_guard lock(mutex_);
            // The substring starts at the space after the node name. For "Linux dev1 6.1.0" head
            // has 11 characters, so rest is " 6.1.0", and a later name dev2 gives "Linux dev2
            // 6.1.0".
            uname_all_ = UnameText{before.sysname, ran->out.substr(head.size() - 1)};
        }
        all = std::move(ran->out);
    }
    {
        std::lock_guard lock(mutex_);
        if (release_) return UnameInfo{lossy_utf8(all), *release_};
    }
    // The lock is not held while the child runs. Two first callers may both start uname, and the
    // later one simply stores its result over the other.
    auto release = run_command({sources_.uname, "-r"}, true);
    if (!release) return std::unexpected(release.error());
    std::string text = lossy_utf8(release->out);
    // The output of a failed run is still returned, but not kept, so the next call tries again.
    if (release->succeeded()) {
        std::lock_guard lock(mutex_);
        release_ = text;
    }
    return UnameInfo{lossy_utf8(all), std::move(text)};
}

}  // namespace velkari::parts::system_info
