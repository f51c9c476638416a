// The deployment manifest: the data of a "deploy:advise" message. Held in memory for one deployment;
// never written anywhere and never logged whole (it carries the registry password).
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velkari::parts::manifest {

struct DeploymentManifestRegistry {
    std::string host;
    std::string username;
    std::string password;
};

struct DeploymentManifestProgram {
    std::string id;
    std::string name;
    std::string bundle_url;   // bundleUrl
    std::string image_name;   // imageName
};

struct DeploymentManifestAccessibility {
    bool is_visible_on_device_app_screen = false;       // isVisibleOnDeviceAppScreen
    std::optional<std::string> device_screen_app_url;   // deviceScreenAppUrl; null and absent alike
    std::optional<std::string> app_icon;                // appIcon; null and absent alike
};

struct DeploymentManifest {
    std::string device_name;   // deviceName
    std::string build_id;      // buildId
    DeploymentManifestRegistry registry;
    DeploymentManifestProgram program;
    DeploymentManifestAccessibility accessibility;
};

// Parses the JSON text of an advisory's data member. Strict: the text must be one JSON value; in each
// of the four records a key seen twice fails, required members must be present with their type,
// optional members are a string or null; keys of no record are skipped whatever their value.
std::optional<DeploymentManifest> parse_manifest(std::string_view json_text);

// The same rules for a value that is already parsed. A parsed value keeps only the last of duplicate
// keys, so duplicates can no longer be refused: prefer the text form where the text is at hand.
std::optional<DeploymentManifest> parse_manifest(const boost::json::value& data);

}  // namespace velkari::parts::manifest
