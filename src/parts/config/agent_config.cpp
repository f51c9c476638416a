#include "parts/config/agent_config.hpp"

#include <sys/stat.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>

#include "parts/constants/constants.hpp"
#include "parts/errors/errors.hpp"
#include "support/codec/text.hpp"
#include "support/codec/utf8.hpp"
#include "support/fs/read_file.hpp"
#include "support/fs/replace_file.hpp"

namespace velkari::parts::config {
namespace {

using errors::ErrorCode;

[[noreturn]] void fail(ErrorCode code) { errors::fatal_error(errors::coded(code)); }
[[noreturn]] void fail_rewrite(std::string_view text) {
    errors::fatal_error(fmt::format("{} - {}", errors::code_of(ErrorCode::ConfigMalformed), text));
}

// Whether a scalar that was plain in the source can be written plain again. yaml-cpp's emitter
// writes some plain scalars unquoted that then load differently: a control character (a carriage
// return reads as a line break) or a document marker ("---", "...") at the start of a line.
bool stays_plain(const std::string& scalar) {
    for (unsigned char c : scalar)
        if (c < 0x20 || c == 0x7f) return false;
    return scalar.rfind("---", 0) != 0 && scalar.rfind("...", 0) != 0;
}

// Writes a node so that it loads back with the same values: scalars that were
// quoted in the source (or set by us) are double-quoted, plain ones stay plain where they can.
void emit(YAML::Emitter& out, const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: out << YAML::Null; break;
        case YAML::NodeType::Scalar:
            if (node.Tag() == "?" && stays_plain(node.Scalar())) out << node.Scalar();
            else out << YAML::DoubleQuoted << node.Scalar();
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto& item : node) emit(out, item);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (const auto& kv : node) {
                // A written implicit key may not exceed 1024 characters (escapes lengthen it), so a
                // long one is written as an explicit key ("? key").
                const bool long_key = kv.first.IsScalar() && kv.first.Scalar().size() > 200;
                if (long_key) out << YAML::LongKey;
                out << YAML::Key;
                emit(out, kv.first);
                out << YAML::Value;
                emit(out, kv.second);
                if (long_key) out << YAML::Auto;
            }
            out << YAML::EndMap;
            break;
    }
}

// Whether a file can hold the scalar as it is. The emitter writes U+FFFD for bytes that are not
// UTF-8 (yaml-cpp's reader makes some from the escapes "\N" and "\_") and for Unicode's
// noncharacters (U+FDD0 to U+FDEF, U+xxFFFE, U+xxFFFF): that is as close as a file comes.
bool writable_as_is(std::string_view scalar) {
    return support::codec::is_valid_utf8(scalar) && !support::codec::has_noncharacter(scalar);
}

// Whether a loaded tree (a) holds the values meant (b): node kinds, scalar texts where a file can
// hold them, and order.
bool same_values(const YAML::Node& a, const YAML::Node& b) {
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
        case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar() || !writable_as_is(b.Scalar());
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map: {
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                const bool same = a.IsSequence() ? same_values(*i, *j)
                                                 : same_values(i->first, j->first) && same_values(i->second, j->second);
                if (!same) return false;
            }
            return true;
        }
        default: return true;
    }
}

// Takes every parser event and keeps none.
class IgnoredEvents final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// Whether the text holds more than one document; throws when the first two are malformed. Asks the
// parser for two documents at most: YAML::LoadAll never returns on a stray top-level "," (the
// parser yields an empty document for it without consuming it, over and over).
bool several_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    IgnoredEvents events;
    return parser.HandleNextDocument(events) && parser.HandleNextDocument(events);
}

// Whether the emitted text loads back, as one document, to the tree meant.
bool loads_back(const std::string& text, const YAML::Node& meant) {
    return !several_documents(text) && same_values(YAML::Load(text), meant);
}

// What stat tells of a file, enough to see that it has not changed since it was read.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
    return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// A stamp vouches for the text read after it only when the file's last change lies a few seconds
// back: a file system's clock moves in ticks (two seconds on some), and a change within the tick of
// the last one would leave the times as they were.
bool settled(const FileStamp& stamp) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t last_change = std::max(stamp.mtime_s, stamp.ctime_s);
    return now.tv_sec - last_change >= 3;
}

struct LastParsed {
    std::mutex mutex;
    std::filesystem::path path;
    std::string text;
    std::shared_ptr<const YAML::Node> tree;
    std::optional<FileStamp> stamp;  // the file as it was when `text` was read, if settled
};

LastParsed& last_parsed() {
    static LastParsed last;
    return last;
}

}  // namespace

AgentConfig::AgentConfig(std::filesystem::path path, std::shared_ptr<const YAML::Node> tree)
    : path_(std::move(path)), tree_(std::move(tree)) {}

AgentConfig AgentConfig::new_() { return load(std::string(constants::config_path)); }

AgentConfig AgentConfig::load(const std::filesystem::path& path) {
    // Every operation sees the file as it is now. A file whose identity, size and times are those
    // of the text parsed last is that text: one stat instead of opening and reading it again (the
    // agent loads its configuration several times a cycle). Otherwise the file is read, and a text
    // already parsed is not parsed again: the two YAML passes cost far more than the read (about
    // 5 % of an idle agent's CPU). The tree is immutable, so sharing it is safe.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(ErrorCode::ConfigMalformed);
    const FileStamp stamp = stamp_of(st);
    auto& last = last_parsed();
    {
        std::lock_guard lock(last.mutex);
        if (last.tree && last.path == path && last.stamp == stamp) return AgentConfig(path, last.tree);
    }
    auto read = support::fs::read_file(path);
    if (!read) fail(ErrorCode::ConfigMalformed);
    std::string content = std::move(*read);
    std::optional<FileStamp> vouched;
    if (settled(stamp)) vouched = stamp;
    {
        std::lock_guard lock(last.mutex);
        if (last.tree && last.path == path && last.text == content) {
            last.stamp = vouched;
            return AgentConfig(path, last.tree);
        }
    }
    auto config = from_text(path, content);
    if (!config) fail(ErrorCode::ConfigMalformed);
    std::lock_guard lock(last.mutex);
    last.path = path;
    last.text = std::move(content);
    last.tree = config->tree_;
    last.stamp = vouched;
    return std::move(*config);
}

std::optional<AgentConfig> AgentConfig::from_text(const std::filesystem::path& path, std::string_view content) {
    if (!support::codec::is_valid_utf8(content)) return std::nullopt;
    // YAML has no NUL character, and yaml-cpp's reader turns one into a byte that is not UTF-8: such
    // a file read as something else, and a rewrite of it could no longer be loaded.
    if (content.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        const std::string text(content);
        if (several_documents(text)) return std::nullopt;
        // No document at all loads as null, which counts as an empty map.
        auto tree = std::make_shared<YAML::Node>(YAML::Load(text));
        if (tree->IsNull()) *tree = YAML::Node(YAML::NodeType::Map);
        if (!tree->IsMap()) return std::nullopt;
        return AgentConfig(path, std::move(tree));
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> AgentConfig::text(const char* key) const {
    const YAML::Node& tree = *tree_;
    const YAML::Node value = tree[key];  // const lookup: never inserts
    if (!value.IsDefined() || !value.IsScalar() || value.IsNull()) return std::nullopt;
    return value.Scalar();
}

std::string AgentConfig::get_agent_id() const {
    auto value = text("agent_id");
    if (!value) fail(ErrorCode::ConfigMissingAgentId);
    return *value;
}

std::string AgentConfig::get_agent_secret() const {
    auto value = text("agent_secret");
    if (!value) fail(ErrorCode::ConfigMissingAgentSecret);
    return *value;
}

std::optional<std::string> AgentConfig::get_device_name() const { return text("device_name"); }

std::uint16_t AgentConfig::get_http_port() const { return find_http_port().value_or(default_http_port); }

std::expected<KernelConfigSending, std::string> AgentConfig::find_kernel_config() const {
    const YAML::Node& tree = *tree_;
    const YAML::Node value = tree["kernel_config"];
    if (!value.IsDefined() || value.IsNull()) return KernelConfigSending::always;
    if (value.IsScalar()) {
        if (value.Scalar() == "always") return KernelConfigSending::always;
        if (value.Scalar() == "on_change") return KernelConfigSending::on_change;
        return std::unexpected(support::codec::debug_quoted(value.Scalar()));
    }
    YAML::Emitter out;
    out << YAML::Flow;
    emit(out, value);
    return std::unexpected(std::string(out.c_str()));
}

std::optional<std::string> AgentConfig::find_text(const char* key) const { return text(key); }

bool AgentConfig::has_key(const char* key) const {
    const YAML::Node& tree = *tree_;
    return tree[key].IsDefined();
}

std::optional<std::uint16_t> AgentConfig::find_http_port() const {
    const YAML::Node& tree = *tree_;
    const YAML::Node value = tree["http_port"];
    if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
    try {
        long long port = value.as<long long>();
        if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
    } catch (const YAML::Exception&) {
    }
    return std::nullopt;
}

void AgentConfig::set_device_name(const std::string& name) const {
    if (!tree_->IsMap()) fail_rewrite("Could not deserialize config into map");
    YAML::Node updated(YAML::NodeType::Map);
    bool replaced = false;
    for (const auto& kv : *tree_) {
        if (kv.first.IsScalar() && kv.first.Scalar() == "device_name") {
            if (replaced) continue;
            YAML::Node value(name);
            value.SetTag("!");
            updated[kv.first] = value;
            replaced = true;
        } else {
            updated[kv.first] = kv.second;
        }
    }
    if (!replaced) {
        YAML::Node value(name);
        value.SetTag("!");
        updated["device_name"] = value;
    }

    std::string text;
    try {
        YAML::Emitter out;
        emit(out, updated);
        if (!out.good()) fail_rewrite("Could not serialize updated config");
        text = std::string(out.c_str()) + "\n";
        // The file is only replaced by text that loads back to what was meant: a rewrite must never
        // leave a configuration the next start reads differently or cannot read at all.
        if (!loads_back(text, updated)) fail_rewrite("Could not serialize updated config");
    } catch (const YAML::Exception&) {
        fail_rewrite("Could not serialize updated config");
    }

    // Readers may open the file at any moment: write a temporary beside it and rename over it.
    struct stat st {};
    mode_t mode = (::stat(path_.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    if (!support::fs::replace_file(path_, text, mode)) fail_rewrite("Failed to write updated config to file");
}

}  // namespace velkari::parts::config
