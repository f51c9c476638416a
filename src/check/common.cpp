#include "check/common.hpp"

#include "check/report.hpp"

namespace velkari::check {

Deadline deadline_of(const Settings& s) { return std::chrono::steady_clock::now() + s.bound; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

std::string body_excerpt(std::string_view body) {
    std::string text = one_line(body);
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text.empty() ? "an empty body" : "'" + text + "'";
}

const std::string network_hint =
    "check that the device's network lets it reach the cloud (cable or link, default route, firewall), "
    "and the proxy settings in /etc/default/quorvel-agent";

const std::string clock_hint =
    "set the device's clock: turn on time synchronisation (timedatectl set-ntp true) and check that the "
    "device reaches its time server (systemd-timesyncd or chrony, UDP port 123)";

}  // namespace velkari::check
