/*
 * Builds a JSON list of app tiles from the labels of running containers. get_visible_apps_json()
 * connects to the engine, lists the containers, passes them through collect_apps() and
 * parse_app_labels(), then hands the tiles and the device name to apps_json(). A container that
 * yields no tile is logged and left out, whereas a failed connection or listing ends the call with
 * an error text. Tiles whose isVisible is false stay in the list with the flag passed on.
 */
#include "web_server/apps.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "parts/config/agent_config.hpp"
#include "support/codec/text.hpp"
#include "support/log/log.hpp"
#include "web_server/web_server.hpp"

namespace velkari::web_server {

namespace json = boost::json;
namespace docker = support::docker;

namespace {

constexpr std::string_view default_device_name = "Quorvel";
using support::codec::debug_quoted;

// ["/a", "/b"]
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(items[i]);
    }
    return out + "]";
}

// {"key": "value", ...}
std::string debug_map(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(k) + ": " + debug_quoted(v);
    }
    return out + "}";
}

// An empty value counts as present; nullopt means the key is missing. The key is copied into a
// string because this map's find() takes its own key type.
std::optional<std::string> label(const std::map<std::string, std::string>& labels, std::string_view key) {
    auto it = labels.find(std::string(key));
    if (it == labels.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
    if (labels.empty()) return std::nullopt;
    auto url = label(labels, label_app_url);
    if (!url) return std::nullopt;
    auto visible = label(labels, label_is_visible);
    if (!visible) return std::nullopt;
    AppInfo app;
    app.app_url = std::move(*url);
    app.is_visible = *visible == "true";
    // The fallbacks cover a missing label, not an empty one: an appName of "" stays empty.
    app.name = label(labels, label_app_name).value_or("Unnamed");
    app.app_icon = label(labels, label_app_icon).value_or("none");
    return app;
}

std::vector<AppInfo> collect_apps(const std::vector<docker::ContainerSummary>& containers) {
    std::vector<AppInfo> apps;
    for (const auto& c : containers) {
        // Null labels are told apart from an empty map: the first logs the container's names, the
        // second fails parse_app_labels() and is logged as {}.
        if (!c.labels) {
            log::error(log::targets::web_server, "Container skipped (no labels): {}",
                       c.names ? debug_list(*c.names) : std::string("None"));
            continue;
        }
        auto app = parse_app_labels(*c.labels);
        if (!app) {
            log::error(log::targets::web_server, "Container skipped due to missing required labels: {}",
                       debug_map(*c.labels));
            continue;
        }
        apps.push_back(std::move(*app));
    }
    return apps;
}

std::string apps_json(const std::vector<AppInfo>& apps, std::string_view device_name) {
    // Boost.JSON keeps insertion order, so inserting in key order gives the sorted text.
    json::array list;
    list.reserve(apps.size());
    for (const auto& a : apps) {
        json::object tile;
        tile.reserve(4);
        tile.emplace("appIcon", a.app_icon);
        tile.emplace("appUrl", a.app_url);
        tile.emplace("isVisible", a.is_visible);
        tile.emplace("name", a.name);
        list.emplace_back(std::move(tile));
    }
    json::object inner;
    inner.emplace("deviceName", device_name);
    inner.emplace("list", std::move(list));
    json::object outer;
    outer.emplace("apps", std::move(inner));
    return json::serialize(outer);
}

support::async::awaitable<std::expected<std::string, std::string>> get_visible_apps_json() {
    auto client = docker::Client::connect_with_local_defaults();
    if (!client) co_return std::unexpected("Failed to connect to Docker: " + docker::to_string(client.error()));
    docker::ListOptions options;
    // The engine leaves stopped containers out, so they cause no error lines in collect_apps().
    options.all = false;
    auto containers = co_await client->list_containers(std::move(options));
    if (!containers) co_return std::unexpected("Failed to list containers: " + docker::to_string(containers.error()));
    auto apps = collect_apps(*containers);
    auto device_name = parts::config::AgentConfig::new_().get_device_name();
    // The name can be passed as a view because apps_json() returns a string of its own.
    co_return apps_json(apps, device_name ? *device_name : default_device_name);
}

}  // namespace velkari::web_server
