// A text frame of the command link, read the way the link reads it: the envelope, its base64
// payload, the payload's type and records. The input is also read as a payload on its own, where
// the raw text of every top-level member must agree with the parsed value.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "fuzz_util.hpp"
#include "parts/cc/messages.hpp"
#include "parts/manifest/manifest.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/utf8.hpp"

namespace json = boost::json;
namespace cc = velkari::parts::cc;
using velkari::fuzz::check;

namespace {

json::value parse_member(std::string_view text) {
    json::parse_options options;
    options.max_depth = 128;  // the payload's own limit
    boost::system::error_code ec;
    auto value = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
    check(!ec, "a member's raw text is JSON");
    return value;
}

// Whether two values are equal, numbers read from the same digits included: Boost.JSON's number
// reading may round the last bit of a long fraction differently by where the digits stand in the
// text, and reads a zero with a huge exponent ("0e552") as NaN, which equals nothing.
bool same_json(const json::value& a, const json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double(), y = b.get_double();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &p = a.get_array(), &q = b.get_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!same_json(p[i], q[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &p = a.get_object(), &q = b.get_object();
        if (p.size() != q.size()) return false;
        for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
            if (i->key() != j->key() || !same_json(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

// What the dispatcher does with a payload, short of the handlers' own work.
void dispatch(std::string_view payload) {
    const bool acknowledged = cc::needs_acknowledgement(payload);
    auto parsed = cc::parse_payload(payload);
    if (!parsed) {
        check(!acknowledged, "an unreadable payload is not acknowledged");
        return;
    }
    auto type = cc::message_type(*parsed);
    check(acknowledged == (type && *type != "request:remove-program"), "acknowledgement follows the type");
    if (!parsed->is_object()) {
        check(!cc::raw_member_text(payload, "data"), "no members outside an object");
        return;
    }
    const auto& object = parsed->get_object();

    // Every top-level member's raw text holds the value the parsed object kept (the last of
    // repeated keys). Only a few keys: a payload may hold thousands.
    std::size_t checked = 0;
    for (const auto& [key, value] : object) {
        if (++checked > 8) break;
        auto raw = cc::raw_member_text(payload, std::string_view(key.data(), key.size()));
        check(raw.has_value(), "a member of the object is found");
        check(same_json(parse_member(*raw), value), "the raw text of a member holds its value");
    }
    auto data_text = cc::raw_member_text(payload, "data");
    check(data_text.has_value() == object.contains("data"), "data is found exactly when present");

    json::value data;
    if (const auto* member = object.if_contains("data")) data = *member;
    auto manifest = velkari::parts::manifest::parse_manifest(std::string(data_text.value_or("")));
    if (manifest)
        check(velkari::parts::manifest::parse_manifest(data).has_value(),
              "a manifest read from text reads from its value");
    auto start = cc::StartProgramMessage::from_data(data);
    auto stop = cc::StopProgramMessage::from_data(data);
    check(start.has_value() == stop.has_value(), "start and stop records read alike");
}

// The input as a frame, and as a payload on its own.
void read_frame(std::string_view text) {
    if (auto envelope = cc::MessageEnvelope::from_json(text)) {
        auto ack = json::parse(cc::acknowledgement(envelope->message_id));
        check(ack.at("messageId").as_string() == envelope->message_id, "the acknowledgement names the message");
        auto payload = cc::MessageEnvelope::decode_payload(*envelope);
        if (payload) {
            check(velkari::support::codec::is_valid_utf8(*payload), "a decoded payload is UTF-8");
            check(velkari::support::codec::base64_encode(*payload) == envelope->payload,
                  "the payload's base64 is canonical");
            dispatch(*payload);
        }
    }
    dispatch(text);
}

}  // namespace

VELKARI_FUZZ_TEXT_TARGET(read_frame)
