// The deployment manifest in its text form (a "deploy:advise" message's data member). What the
// text form accepts, the parsed-value form accepts with the same fields; and a value's own
// serialisation, which cannot repeat a key, reads the same in both forms.
#include "parts/manifest/manifest.hpp"

#include <boost/json.hpp>

#include "fuzz_util.hpp"

namespace json = boost::json;
using namespace velkari::parts::manifest;
using velkari::fuzz::check;

namespace {

bool same(const DeploymentManifest& a, const DeploymentManifest& b) {
    return a.device_name == b.device_name && a.build_id == b.build_id && a.registry.host == b.registry.host &&
           a.registry.username == b.registry.username && a.registry.password == b.registry.password &&
           a.program.id == b.program.id && a.program.name == b.program.name &&
           a.program.bundle_url == b.program.bundle_url && a.program.image_name == b.program.image_name &&
           a.accessibility.is_visible_on_device_app_screen == b.accessibility.is_visible_on_device_app_screen &&
           a.accessibility.device_screen_app_url == b.accessibility.device_screen_app_url &&
           a.accessibility.app_icon == b.accessibility.app_icon;
}

// The text form, the parsed-value form and the value's serialisation.
void read_forms(std::string_view text) {
    auto from_text = parse_manifest(text);

    boost::system::error_code ec;
    json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) {
        check(!from_text, "text that is not JSON is no manifest");
        return;
    }
    auto from_value = parse_manifest(value);
    if (from_text) check(from_value && same(*from_text, *from_value), "the text form agrees with the value form");

    // Boost.JSON reads a zero with a huge exponent ("0e468") as NaN and writes it so, which is no
    // JSON: such a value has no text form to compare.
    const std::string serialised = json::serialize(value);
    json::parse(serialised, ec);
    if (ec) return;
    auto from_serialised = parse_manifest(serialised);
    check(from_serialised.has_value() == from_value.has_value(), "without repeated keys both forms agree");
    if (from_value) check(same(*from_serialised, *from_value), "without repeated keys both forms read the same");
}

}  // namespace

VELKARI_FUZZ_TEXT_TARGET(read_forms)
