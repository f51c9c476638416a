// The launcher's tiles: the user-facing programs among the running containers, read from their labels.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/asio.hpp"
#include "support/docker/client.hpp"

namespace velkari::web_server {

inline constexpr std::string_view label_is_visible = "qrv.app.isVisible";
inline constexpr std::string_view label_app_url = "qrv.app.appUrl";
inline constexpr std::string_view label_app_icon = "qrv.app.appIcon";
inline constexpr std::string_view label_app_name = "qrv.app.appName";

// One tile.
struct AppInfo {
    std::string app_url;
    bool is_visible = false;
    std::string name;
    std::string app_icon;

    bool operator==(const AppInfo&) const = default;
};

// The tile of one container's labels: none when the map is empty or lacks qrv.app.appUrl or
// qrv.app.isVisible. isVisible is true only for the exact text "true"; a missing name is "Unnamed",
// a missing icon "none".
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// The tiles of the listed containers, in the engine's order; containers without labels or without
// the required ones are skipped with an error line each.
std::vector<AppInfo> collect_apps(const std::vector<support::docker::ContainerSummary>& containers);

// {"apps":{"deviceName":...,"list":[{"appIcon":...,"appUrl":...,"isVisible":...,"name":...},...]}},
// compact, members in ascending key order.
std::string apps_json(const std::vector<AppInfo>& apps, std::string_view device_name);

// The body of /apps: lists the running containers through a fresh engine client connected with local
// defaults and reads the device name from the configuration file ("Quorvel" when it has none).
// The error is the text to log.
support::async::awaitable<std::expected<std::string, std::string>> get_visible_apps_json();

}  // namespace velkari::web_server
