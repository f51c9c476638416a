/*
 * Turns the bytes the engine sends into the client's types, and input of the wrong shape into
 * errors of kind malformed. The bodies of successful calls go through parse_json and then a check
 * of the members that are read. Pull progress and logs arrive in pieces, so check_progress_lines
 * and take_log_frame work on a buffer the caller keeps, taking whole lines or frames and leaving
 * an unfinished one for a later call. take_log_frame only moves an offset; drop_taken_frames later
 * frees the bytes before it.
 */
#include "support/docker/detail.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <utility>

namespace velkari::support::docker::detail {

namespace json = boost::json;

namespace {

// Parsing with an error code reports bad syntax as a value instead of an exception; `what` opens
// the message so the caller's answer can be told apart.
Result<json::value> parse_json(std::string_view body, std::string_view what) {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    if (ec)
        return std::unexpected(make_error(Error::Kind::malformed, std::string(what) + " is not JSON: " + ec.message()));
    return v;
}

// An absent or null member leaves its field as it was, while one of another type fails the entry.
// A caller can thus tell missing labels from an empty label object.
Result<ContainerSummary> parse_summary(const json::value& v) {
    auto bad = [](std::string what) {
        return std::unexpected(make_error(Error::Kind::malformed, "container list entry: " + what));
    };
    if (!v.is_object()) return bad("not an object");
    const auto& o = v.as_object();
    ContainerSummary c;
    if (auto* id = o.if_contains("Id"); id && !id->is_null()) {
        if (!id->is_string()) return bad("Id is not a string");
        c.id = std::string(id->as_string());
    }
    if (auto* names = o.if_contains("Names"); names && !names->is_null()) {
        if (!names->is_array()) return bad("Names is not an array");
        std::vector<std::string> list;
        for (const auto& n : names->as_array()) {
            if (!n.is_string()) return bad("a name is not a string");
            list.emplace_back(n.as_string());
        }
        c.names = std::move(list);
    }
    if (auto* state = o.if_contains("State"); state && !state->is_null()) {
        if (!state->is_string()) return bad("State is not a string");
        c.state = std::string(state->as_string());
    }
    if (auto* created = o.if_contains("Created"); created && !created->is_null()) {
        // A uint64 above INT64_MAX is refused, because the cast below would turn it into a
        // negative time.
        if (created->is_int64()) c.created = created->as_int64();
        else if (created->is_uint64() && created->as_uint64() <= std::uint64_t(INT64_MAX))
            c.created = static_cast<std::int64_t>(created->as_uint64());
        else return bad("Created is not an integer");
    }
    if (auto* labels = o.if_contains("Labels"); labels && !labels->is_null()) {
        if (!labels->is_object()) return bad("Labels is not an object");
        std::map<std::string, std::string> map;
        for (const auto& [k, lv] : labels->as_object()) {
            if (!lv.is_string()) return bad("a label value is not a string");
            map.emplace(std::string(k), std::string(lv.as_string()));
        }
        c.labels = std::move(map);
    }
    return c;
}

// Any byte above 2 becomes console, so an unknown kind does not fail the stream.
StreamKind kind_of(unsigned char b) {
    switch (b) {
        case 0: return StreamKind::stdin_;
        case 1: return StreamKind::stdout_;
        case 2: return StreamKind::stderr_;
        default: return StreamKind::console;
    }
}

}  // namespace

Error make_error(Error::Kind kind, std::string message, unsigned status) {
    return Error{kind, status, std::move(message)};
}

// The parts are compared as numbers: "1.9" is below "1.43" because 9 < 43, though as text it would
// sort above. With ours at 1.43, "1.41" gives "1.41", and "1.44", an empty string or anything
// unreadable gives "1.43".
std::string choose_version(std::string_view reported) {
    auto parse = [](std::string_view v, int& major, int& minor) {
        auto dot = v.find('.');
        if (dot == std::string_view::npos) return false;
        auto a = std::from_chars(v.data(), v.data() + dot, major);
        auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
        // Each number must fill its whole part, so "1.43x" and "1." do not parse.
        return a.ec == std::errc{} && a.ptr == v.data() + dot && b.ec == std::errc{} && b.ptr == v.data() + v.size();
    };
    int want_major = 0, want_minor = 0, got_major = 0, got_minor = 0;
    parse(api_version, want_major, want_minor);
    if (!parse(reported, got_major, got_minor)) return std::string(api_version);
    if (std::pair(got_major, got_minor) < std::pair(want_major, want_minor))
        return std::to_string(got_major) + "." + std::to_string(got_minor);
    return std::string(api_version);
}

// More lenient than choose_version: a part that does not parse counts as 0, and text after the
// digits is ignored. Without a dot the answer is false. For 1 and 42, "1.42" passes and "1.5" does
// not.
bool version_at_least(std::string_view version, int major, int minor) {
    auto dot = version.find('.');
    int a = 0, b = 0;
    if (dot == std::string_view::npos) return false;
    std::from_chars(version.data(), version.data() + dot, a);
    std::from_chars(version.data() + dot + 1, version.data() + version.size(), b);
    return std::pair(a, b) >= std::pair(major, minor);
}

std::string engine_message(std::string_view body, std::string_view reason) {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    // Other JSON, or an object without a string message, falls through and is returned as plain
    // text, less its trailing line ends and spaces.
    if (!ec && v.is_object()) {
        if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) return std::string(m->as_string());
    }
    std::string text(body);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string(reason) : text;
}

Result<std::vector<ContainerSummary>> parse_container_list(std::string_view body) {
    auto v = parse_json(body, "the container list");
    if (!v) return std::unexpected(v.error());
    if (!v->is_array())
        return std::unexpected(make_error(Error::Kind::malformed, "the container list is not an array"));
    std::vector<ContainerSummary> out;
    for (const auto& item : v->as_array()) {
        auto c = parse_summary(item);
        // One bad entry fails the whole list; the entries already read are dropped.
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

// State.Running is required, since a default of false would pass for a stopped container. A
// missing Tty or Image just keeps its default.
Result<ContainerInspect> parse_inspection(std::string body) {
    auto v = parse_json(body, "the container inspection");
    if (!v) return std::unexpected(v.error());
    ContainerInspect out;
    const json::object* o = v->if_object();
    const json::value* state = o ? o->if_contains("State") : nullptr;
    const json::value* running = state && state->is_object() ? state->as_object().if_contains("Running") : nullptr;
    if (!running || !running->is_bool())
        return std::unexpected(make_error(Error::Kind::malformed, "the inspection has no State.Running"));
    out.running = running->as_bool();
    // `o` cannot be null here: `running` was found through it.
    if (const json::value* config = o->if_contains("Config"); config && config->is_object()) {
        if (auto* tty = config->as_object().if_contains("Tty"); tty && tty->is_bool()) out.tty = tty->as_bool();
    }
    if (const json::value* image = o->if_contains("Image"); image && image->is_string())
        out.image = std::string(image->as_string());
    // The parsed value holds its own copies, so the text can be moved out once the fields are
    // read.
    out.json = std::move(body);
    return out;
}

Result<CreatedContainer> parse_created(std::string_view body) {
    auto v = parse_json(body, "the create answer");
    if (!v) return std::unexpected(v.error());
    const json::object* o = v->if_object();
    const json::value* id = o ? o->if_contains("Id") : nullptr;
    if (!id || !id->is_string())
        return std::unexpected(make_error(Error::Kind::malformed, "the create answer has no Id"));
    CreatedContainer out;
    out.id = std::string(id->as_string());
    // Warnings are optional: null or another type leaves the list empty, and items that are not
    // strings are skipped.
    if (auto* w = o->if_contains("Warnings"); w && w->is_array()) {
        for (const auto& item : w->as_array())
            if (item.is_string()) out.warnings.emplace_back(item.as_string());
    }
    return out;
}

// Only "Downloading" adds a layer, so an id first seen with another status counts nothing. For
// example, 30 of 100 gives the layer 30, and "Download complete" then raises it to 100.
void PullProgress::note(std::string_view id, std::string_view status, std::uint64_t current, std::uint64_t total) {
    if (id.empty()) return;
    auto it = layers_.find(id);
    if (it == layers_.end()) {
        if (status != "Downloading") return;
        it = layers_.emplace(std::string(id), Layer{}).first;
    }
    Layer& layer = it->second;
    if (status == "Downloading") {
        // Taking the larger value keeps the count from falling when a later line reports less or
        // leaves the numbers out.
        layer.current = std::max(layer.current, current);
        layer.total = std::max(layer.total, total);
    } else if (status == "Download complete") {
        // If no total was ever reported it is 0, and the last count stands.
        layer.current = std::max(layer.current, layer.total);
    }
}

std::uint64_t PullProgress::downloaded() const {
    std::uint64_t sum = 0;
    for (const auto& [id, layer] : layers_) sum += layer.current;
    return sum;
}

namespace {

std::uint64_t count_of(const json::object* o, std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    // The parser gives int64 for numbers that fit it, so the usual counts take the second branch.
    // Negative, missing or non-integer values give 0.
    if (v && v->is_uint64()) return v->as_uint64();
    if (v && v->is_int64() && v->as_int64() > 0) return std::uint64_t(v->as_int64());
    return 0;
}

}  // namespace

Result<void> check_progress_line(std::string_view line, PullProgress* progress) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // A blank line is accepted, as it carries neither progress nor an error.
    if (line.empty()) return {};
    auto v = parse_json(line, "a progress line");
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return std::unexpected(make_error(Error::Kind::malformed, "a progress line is not an object"));
    const auto& o = v->as_object();
    const json::value* detail = o.if_contains("errorDetail");
    const json::value* error = o.if_contains("error");
    // Errors are looked for before anything is noted, so a failing line never changes the
    // progress. A null member counts as absent.
    if ((detail && !detail->is_null()) || (error && !error->is_null())) {
        std::string message;
        if (detail && detail->is_object()) {
            if (auto* m = detail->as_object().if_contains("message"); m && m->is_string()) message = m->as_string();
        }
        // The message comes from errorDetail.message, then from the error string, then from the
        // whole object as text, so the error is never left without one.
        if (message.empty() && error && error->is_string()) message = error->as_string();
        if (message.empty()) message = json::serialize(*v);
        return std::unexpected(make_error(Error::Kind::stream, message));
    }
    if (progress) {
        const json::value* id = o.if_contains("id");
        const json::value* status = o.if_contains("status");
        const json::value* detail_v = o.if_contains("progressDetail");
        const json::object* counts = detail_v ? detail_v->if_object() : nullptr;
        // Lines without both an id and a status belong to no layer and are passed over. Without
        // progressDetail both counts are 0.
        if (id && id->is_string() && status && status->is_string())
            progress->note(id->as_string(), status->as_string(), count_of(counts, "current"),
                           count_of(counts, "total"));
    }
    return {};
}

// With `{}`, a line end and `{"st` in the buffer, the line end is at 2, `start` becomes 3 and
// `{"st` remains. A last line with no line end is therefore not checked here.
Result<void> check_progress_lines(std::string& pending, PullProgress* progress) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto r = check_progress_line(std::string_view(pending).substr(start, nl - start), progress); !r)
            return std::unexpected(r.error());
    }
    // One erase after the loop avoids moving the rest of the buffer for each line. A failing line
    // returns earlier and leaves `pending` untouched.
    pending.erase(0, start);
    return {};
}

// `start` must not be past the end of `pending`, as the subtraction is unsigned. It moves only
// when a frame is returned, so an incomplete one is tried again from its head.
Result<std::optional<LogChunk>> take_log_frame(std::string_view pending, std::size_t& start) {
    if (pending.size() - start < 8) return std::nullopt;
    // Read as unsigned, since a plain char may be signed and a size byte above 127 would then
    // extend as negative.
    auto* h = reinterpret_cast<const unsigned char*>(pending.data() + start);
    // Size bytes 0, 0, 1, 2 give 256 + 2 = 258, so the frame takes 266 bytes in all.
    std::size_t size = (std::size_t(h[4]) << 24) | (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | h[7];
    // Checked before waiting for the payload, so an oversized frame fails from its head alone
    // instead of filling the buffer first.
    if (size > item_limit) return std::unexpected(make_error(Error::Kind::malformed, "log frame too large"));
    if (pending.size() - start < 8 + size) return std::nullopt;
    // The payload is copied, so the chunk outlives later changes to the buffer.
    LogChunk chunk{kind_of(h[0]), std::string(pending.substr(start + 8, size))};
    start += 8 + size;
    return chunk;
}

void drop_taken_frames(std::string& pending, std::size_t& start) {
    // Erasing from the front moves all that remains, so it waits until nothing remains or enough
    // has been taken to be worth the move. `start` must return to 0 with it, or it would skip
    // unread bytes.
    if (start > 0 && (start == pending.size() || start > (1u << 20))) {
        pending.erase(0, start);
        start = 0;
    }
}

}  // namespace velkari::support::docker::detail
