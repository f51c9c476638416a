// The cloud-link check: WireGuard's tools, the sudo rule the agent runs them through, and the
// interface with its latest handshake.
#include <net/if.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "check/checks.hpp"
#include "check/common.hpp"
#include "check/verdicts.hpp"
#include "parts/system_info/command.hpp"
#include "support/fs/read_file.hpp"

namespace velkari::check {

namespace {

using SystemClock = std::chrono::system_clock;

// The program's path as the shell would find it; the agent's service also has the system folders.
std::optional<std::string> find_program(const std::string& program) {
    // An unset PATH leaves only the system folders. The user's own entries come first, so a
    // program found there wins over the system's.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty entries, such as the one before the leading colon when PATH is unset, are skipped;
        // they would yield "/wg" and the like.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string first_line(std::string_view text) {
    auto end = text.find('\n');
    // Without a newline, find gives npos and substr keeps the whole text.
    return one_line(text.substr(0, end));
}

}  // namespace

// Follows the order in which the link comes up: tools, permission, interface, peer, handshake. The
// first step that falls short decides the outcome. Missing tools or permission fail, as the agent
// could not bring the link up; later steps only warn. Texts gathers what passed, so that a warning
// also shows how far things got.
Outcome check_cloud_link(const Settings& s) {
    const std::string name = "cloud-link";
    const std::string& iface = s.interface_name;
    const std::string drop_in = "/etc/sudoers.d/quorvel-agent";
    std::vector<std::string> texts;

    auto wg_quick = find_program("wg-quick");
    auto sudo = find_program("sudo");
    if (!wg_quick) return fail(name, "wg-quick is not installed", "install wireguard-tools");
    if (!sudo) return fail(name, "sudo is not installed (the agent runs wg-quick through it)", "install sudo");
    texts.push_back("wg-quick at " + *wg_quick);
    std::error_code ec;
    // Only the wording depends on this; for users other than root, sudo itself gives the verdict.
    const bool rule_file = std::filesystem::exists(drop_in, ec);
    if (::geteuid() == 0) {
        texts.push_back(rule_file ? "sudo rule " + drop_in + " present" : "no sudo rule (root needs none)");
    } else {
        // With -l sudo only tells whether the command is allowed and does not run it, so the
        // interface stays untouched; -n makes it fail instead of asking for a password.
        auto allowed = parts::system_info::run_command({*sudo, "-n", "-l", *wg_quick, "up", iface}, true);
        if (!allowed || !allowed->succeeded())
            return fail(name,
                        fmt::format("this user may not run '{} up {}' through sudo without a password{}", *wg_quick,
                                    iface, rule_file ? "" : " (" + drop_in + " is missing)"),
                        "add the agent's user to the group quorvel (the package's " + drop_in +
                            " allows it wg-quick up and down " + iface + ")");
        texts.push_back("sudo rule allows wg-quick up " + iface);
    }

    const std::string sys = "/sys/class/net/" + iface;
    if (!std::filesystem::exists(sys, ec))
        return warn(name, join(texts, ", ") + "; interface " + iface + " is absent",
                    "the agent brings " + iface +
                        " up when the cloud hands it the cloud-link configuration (when it "
                        "comes online and on the cloud's request): see 'Wireguard' in its log (journalctl -u "
                        "quorvel-agent)");
    auto flags = support::fs::read_file(sys + "/flags");
    // The kernel writes the flags as hexadecimal text, and base 16 accepts the 0x prefix. IFF_UP
    // is the lowest bit: 0x10091 is up, 0x10090 is down. Flags that cannot be read count as down.
    const bool up = flags && (std::strtoul(flags->c_str(), nullptr, 16) & IFF_UP);
    if (!up)
        return warn(name, join(texts, ", ") + "; interface " + iface + " is down",
                    "the agent's next cloud-link refresh brings it up (restart the agent to have one now): see "
                    "'Wireguard' in its log");
    texts.push_back("interface " + iface + " up");

    auto wg = find_program("wg");
    if (!wg)
        return warn(name, join(texts, ", ") + "; wg is missing, so the handshake is not known",
                    "install wireguard-tools");
    auto shown = parts::system_info::run_command({*wg, "show", iface, "latest-handshakes"}, true);
    if (!shown || !shown->succeeded())
        return warn(name,
                    join(texts, ", ") +
                        "; the latest handshake is not known: " + (shown ? first_line(shown->err) : shown.error()),
                    "run quorvel-check as root to read the interface's handshakes");
    // One line per peer: its key, a tab and the handshake's time in seconds since 1970, or 0 for
    // none. The newest counts, so one live relay is enough: 0, 1700000000 and 1700000100 give
    // three peers and 1700000100.
    long long latest = 0;
    int peers = 0;
    std::istringstream lines(shown->out);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        ++peers;
        latest = std::max(latest, std::atoll(line.c_str() + tab + 1));
    }
    // Tested before latest, which is 0 in this case too but calls for another remedy.
    if (peers == 0)
        return warn(name, join(texts, ", ") + "; it has no peer",
                    "the cloud-link configuration lists no relay: ask the cloud for a refresh or restart the agent");
    // Must come before the age is worked out, since 0 would read as a handshake in 1970.
    if (latest == 0)
        return warn(name, join(texts, ", ") + "; no handshake with the cloud's relay yet",
                    "check that the firewall lets WireGuard's UDP traffic out to the Endpoint of /etc/wireguard/" +
                        iface + ".conf");
    const auto age = std::chrono::seconds(
        std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count() - latest);
    const std::string handshake = "latest handshake " + duration_text(age) + " ago";
    // Exactly 180 seconds still passes; 181 warns. WireGuard renews its handshake about every two
    // minutes while traffic flows, so a link in use stays below this.
    if (age > std::chrono::minutes(3))
        return warn(name, join(texts, ", ") + ", " + handshake,
                    "the relay has not answered for a while: check that the firewall lets WireGuard's UDP traffic "
                    "out to the Endpoint of /etc/wireguard/" +
                        iface + ".conf, and the clock (see clock)");
    texts.push_back(handshake);
    return ok(name, join(texts, ", "));
}

}  // namespace velkari::check
