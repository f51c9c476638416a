// The configuration file. The first line is a device name as the cloud sends one (a JSON string,
// or the line itself when it is not one); the rest is the file's text.
//
// A file the agent refuses ends the process by design; AgentConfig::from_text is the check below
// that exit. A file it accepts must survive the device-name rewrite: the rewritten file loads
// again, holds the new name and reads the same for every other key. A fatal error from the rewrite
// is a finding, recorded as a crash.
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_util.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/errors/errors.hpp"
#include "support/codec/utf8.hpp"

namespace fs = std::filesystem;
using velkari::fuzz::check;
using velkari::parts::config::AgentConfig;

namespace {

fs::path config_file;

// Whether a scalar is one a file cannot hold as it is (bytes that are not UTF-8, which yaml-cpp's
// reader makes of the escapes "\N" and "\_", or a noncharacter): it comes back with U+FFFD in
// their place.
bool comes_back_replaced(std::string_view scalar) {
    return !velkari::support::codec::is_valid_utf8(scalar) || velkari::support::codec::has_noncharacter(scalar);
}

// Whether two loaded trees hold the same values (scalar texts and shapes; quoting aside).
bool same_tree(const YAML::Node& a, const YAML::Node& b) {
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
        case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar() || comes_back_replaced(a.Scalar());
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map: {
            if (a.size() != b.size()) return false;
            auto i = a.begin(), j = b.begin();
            for (; i != a.end(); ++i, ++j) {
                if (a.IsSequence() ? !same_tree(*i, *j)
                                   : !(same_tree(i->first, j->first) && same_tree(i->second, j->second)))
                    return false;
            }
            return true;
        }
        default: return true;
    }
}

// The two files, escaped, for a failed check.
void show(std::string_view before, std::string_view after) {
    auto escaped = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            if (c == '\n') out += "\\n\n";
            else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
            else out += char(c);
        }
        return out;
    };
    std::fprintf(velkari::fuzz::report_stream, "--- file\n%s\n--- rewritten\n%s\n---\n", escaped(before).c_str(),
                 escaped(after).c_str());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    // Every fatal error goes through the log on its way out: make it a crash with a saved input.
    velkari::log::add_observer([](velkari::log::Level, std::string_view target, std::string_view message) {
        if (target == velkari::log::targets::errors) {
            std::fprintf(velkari::fuzz::report_stream, "fatal error: %.*s\n", int(message.size()), message.data());
            std::abort();
        }
    });
    // The rewrite syncs the file: a memory file system keeps that cheap.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string dir = (base / "qrv-fuzz-config.XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr, "a temporary directory");
    config_file = fs::path(dir) / "default.yml";
    std::atexit([] { fs::remove_all(config_file.parent_path()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto [name_line, text] = velkari::fuzz::split_line(velkari::fuzz::text_of(bytes, size));

    auto config = AgentConfig::from_text(config_file, text);
    if (!config) return 0;
    check(velkari::support::codec::is_valid_utf8(text), "an accepted file is UTF-8");
    const auto http_port = config->get_http_port();
    const YAML::Node before = YAML::Load(std::string(text));

    std::string name(name_line);
    boost::system::error_code ec;
    auto json_name = boost::json::parse(boost::json::string_view(name_line.data(), name_line.size()), ec);
    if (!ec && json_name.is_string()) name = std::string(json_name.get_string());
    // The name is a string of a JSON message, so always UTF-8.
    if (!velkari::support::codec::is_valid_utf8(name)) return 0;

    std::ofstream(config_file, std::ios::binary | std::ios::trunc) << text;
    config->set_device_name(name);
    const std::string rewritten = read_file(config_file);
    auto reloaded = AgentConfig::from_text(config_file, rewritten);
    const bool name_kept =
        velkari::support::codec::has_noncharacter(name) || (reloaded && reloaded->get_device_name() == name);
    if (!reloaded || !name_kept || reloaded->get_http_port() != http_port) show(text, rewritten);
    check(reloaded.has_value(), "a rewritten configuration loads again");
    check(name_kept, "the rewritten file holds the new device name");
    check(reloaded->get_http_port() == http_port, "the rewrite keeps the HTTP port");

    // Every other top-level key reads as before.
    const YAML::Node after = YAML::Load(rewritten);
    if (before.IsMap()) {
        for (const auto& kv : before) {
            if (!kv.first.IsScalar() || kv.first.Scalar() == "device_name") continue;
            // A key the file cannot hold as it is comes back with U+FFFD in place, as any scalar does
            // (see same_tree), so it cannot be looked up by its old text.
            if (comes_back_replaced(kv.first.Scalar())) continue;
            const YAML::Node old_value = before[kv.first.Scalar()];
            const YAML::Node new_value = after[kv.first.Scalar()];
            if (!new_value.IsDefined() || !same_tree(old_value, new_value)) show(text, rewritten);
            check(new_value.IsDefined() && same_tree(old_value, new_value), "the rewrite keeps every other key");
        }
    }
    return 0;
}
