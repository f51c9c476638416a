/*
 * Turns JSON text into a DeploymentManifest, or into nullopt at the first broken rule. The text
 * form drives a Boost.JSON parser whose handler builds the value on a stack and, in the same pass,
 * notes which objects repeated a key. from_value then checks the finished tree through Record, one
 * record at a time, using those notes. The form for an already parsed value enters at from_value
 * with no notes.
 */
#include "parts/manifest/manifest.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <set>
#include <vector>

namespace velkari::parts::manifest {

namespace json = boost::json;

namespace {

// Which objects of a document held a key twice: the top-level object, and the objects that are
// direct values of top-level keys (the manifest's nested records). Deeper objects belong to skipped
// values, which are not checked.
struct Duplicates {
    bool top = false;
    // Holds the top-level key whose object repeated a key, so {"registry":{"host":"a","host":"b"}}
    // puts "registry" here and leaves top false.
    std::set<std::string> under_top_key;
};

// Builds the value like json::parse and notes duplicate keys per object on the way, which
// json::parse would silently resolve to the last one.
class DuplicateNotingHandler {
public:
    // Converted to std::size_t, -1 becomes the largest value, so these four limits never cut a
    // document short.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    json::value_stack stack;
    Duplicates duplicates;

    // parse_manifest builds a new parser for each text, so duplicates and frames_ start out empty
    // along with the stack.
    bool on_document_begin(json::error_code&) {
        stack.reset();
        return true;
    }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) {
        open(false);
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        // Replaces the n topmost values on the stack by one array holding them. The frame pushed
        // by on_array_begin has to go as well, or the nesting depth read in on_object_end would be
        // wrong.
        stack.push_array(n);
        frames_.pop_back();
        return true;
    }
    bool on_object_begin(json::error_code&) {
        open(true);
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        stack.push_object(n);
        // The frame of the object now closing is still on top, so a size of 1 means the top-level
        // object and 2 a direct child. The test of frames_[0].object leaves out objects inside a
        // top-level array, which have no parent key. The reference dies with pop_back, so its
        // fields are used before that.
        const Frame& f = frames_.back();
        if (f.duplicate) {
            if (frames_.size() == 1) duplicates.top = true;
            else if (frames_.size() == 2 && frames_[0].object) duplicates.under_top_key.insert(f.parent_key);
        }
        frames_.pop_back();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    // A key may arrive in pieces. The stack joins them for the value, and key_ joins them again
    // for the duplicate check, because the stack does not hand the key back.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack.push_key(s);
        // Here s is only the last piece of the key, so key_ is complete only after this append.
        key_.append(s.data(), s.size());
        Frame& f = frames_.back();
        if (!f.keys.insert(key_).second) f.duplicate = true;
        f.current_key = std::move(key_);
        // A moved-from string has an unspecified value, so it is cleared before the next key is
        // collected.
        key_.clear();
        return true;
    }
    // The pieces of a number can be ignored, as the finished value comes through on_int64,
    // on_uint64 or on_double.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // One open array or object. Arrays get a frame too, so that frames_.size() equals the nesting
    // depth; their key fields stay unused.
    struct Frame {
        bool object = false;
        std::set<std::string> keys;
        bool duplicate = false;
        std::string current_key;
        std::string parent_key;  // the key under which this value sits in its parent object
    };

    void open(bool object) {
        Frame f;
        f.object = object;
        // Read before the push, while the enclosing container is still on top. Inside an array
        // there is no key and parent_key stays empty.
        if (!frames_.empty() && frames_.back().object) f.parent_key = frames_.back().current_key;
        frames_.push_back(std::move(f));
    }

    std::vector<Frame> frames_;
    std::string key_;
};

// Reads one record's members by the shared rules.
class Record {
public:
    // Null when the value is not an object or the object held a key twice.
    static std::optional<Record> of(const json::value* v, bool duplicate) {
        // A null pointer stands for an absent member, so a missing record, one of the wrong type
        // and one with repeated keys all fail alike.
        if (!v || !v->is_object() || duplicate) return std::nullopt;
        return Record(v->as_object());
    }

    bool required_string(std::string_view key, std::string& out) const {
        const json::value* v = object_->if_contains(key);
        if (!v || !v->is_string()) return false;
        out = std::string(v->as_string());
        return true;
    }
    bool required_bool(std::string_view key, bool& out) const {
        const json::value* v = object_->if_contains(key);
        if (!v || !v->is_bool()) return false;
        out = v->as_bool();
        return true;
    }
    bool optional_string(std::string_view key, std::optional<std::string>& out) const {
        const json::value* v = object_->if_contains(key);
        // An explicit null is taken as absence and succeeds; a value of another type, such as a
        // number, fails below.
        if (!v || v->is_null()) {
            out.reset();
            return true;
        }
        if (!v->is_string()) return false;
        out = std::string(v->as_string());
        return true;
    }
    const json::value* member(std::string_view key) const { return object_->if_contains(key); }

private:
    explicit Record(const json::object& o) : object_(&o) {}
    // Borrowed, not owned: the json::value behind it has to outlive the Record.
    const json::object* object_;
};

// Members are checked in a fixed order and the first failure discards the half-filled manifest. If
// a record's own key, say "registry", occurs twice at the top, duplicates.top already refuses the
// document.
std::optional<DeploymentManifest> from_value(const json::value& data, const Duplicates& duplicates) {
    auto top = Record::of(&data, duplicates.top);
    if (!top) return std::nullopt;
    DeploymentManifest m;
    if (!top->required_string("deviceName", m.device_name)) return std::nullopt;
    if (!top->required_string("buildId", m.build_id)) return std::nullopt;

    auto registry = Record::of(top->member("registry"), duplicates.under_top_key.contains("registry"));
    if (!registry || !registry->required_string("host", m.registry.host) ||
        !registry->required_string("username", m.registry.username) ||
        !registry->required_string("password", m.registry.password))
        return std::nullopt;

    auto program = Record::of(top->member("program"), duplicates.under_top_key.contains("program"));
    if (!program || !program->required_string("id", m.program.id) ||
        !program->required_string("name", m.program.name) ||
        !program->required_string("bundleUrl", m.program.bundle_url) ||
        !program->required_string("imageName", m.program.image_name))
        return std::nullopt;

    auto access = Record::of(top->member("accessibility"), duplicates.under_top_key.contains("accessibility"));
    if (!access ||
        !access->required_bool("isVisibleOnDeviceAppScreen", m.accessibility.is_visible_on_device_app_screen) ||
        !access->optional_string("deviceScreenAppUrl", m.accessibility.device_screen_app_url) ||
        !access->optional_string("appIcon", m.accessibility.app_icon))
        return std::nullopt;
    return m;
}

}  // namespace

std::optional<DeploymentManifest> parse_manifest(std::string_view json_text) {
    json::basic_parser<DuplicateNotingHandler> parser{json::parse_options{}};
    json::error_code ec;
    // The false says that no more input follows, so a text that ends in the middle of a value is
    // an error and not a pause.
    std::size_t used = parser.write_some(false, json_text.data(), json_text.size(), ec);
    // The parser stops after one complete value. For "{}{}" it uses 2 of 4 characters without an
    // error, and only the length comparison refuses the rest.
    if (ec || !parser.done() || used != json_text.size()) return std::nullopt;
    // release hands over the finished value and needs exactly one on the stack, which the check
    // above has established.
    json::value data = parser.handler().stack.release();
    return from_value(data, parser.handler().duplicates);
}

std::optional<DeploymentManifest> parse_manifest(const json::value& data) { return from_value(data, Duplicates{}); }

}  // namespace velkari::parts::manifest
