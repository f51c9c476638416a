/*
 * Decodes cloud messages in layers and builds their acknowledgements. The outer text becomes an
 * envelope of two strings, the envelope's payload is decoded from base64 to UTF-8 text, and that
 * text is parsed as JSON from which the type and the program id are read. A small scanner can also
 * cut a member's untouched text out of the payload, for readers that need what parsing discards.
 * Malformed input comes back as an empty optional, an error text or false.
 */
#include "parts/cc/messages.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/codec/base64.hpp"
#include "support/codec/utf8.hpp"

namespace velkari::parts::cc {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// Deeply nested but otherwise harmless members must not make a message unreadable.
json::parse_options parse_limits() {
    json::parse_options options;
    // Boost.JSON stops at 32 levels by default. The envelope and the payload share this higher
    // limit, which still bounds the nesting.
    options.max_depth = 128;
    return options;
}

// Boost.JSON keeps the last of repeated keys silently; this one-pass check counts the
// envelope's own top-level members so a repeated `messageId` or `payload` is refused.
struct EnvelopeKeyCount {
    // The parser requires these four limits from its handler; the largest size_t value sets no
    // practical bound.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // Number of containers open at this point. Keys seen at depth 1 belong to the outermost
    // object; the same names deeper down are not counted.
    int depth = 0;
    std::string key;
    int message_id = 0;
    int payload = 0;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return ++depth, true; }
    bool on_array_end(std::size_t, error_code&) { return --depth, true; }
    bool on_object_begin(error_code&) { return ++depth, true; }
    bool on_object_end(std::size_t, error_code&) { return --depth, true; }
    bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        // The parser may deliver one key in several pieces, so they are gathered here until on_key
        // brings the last one.
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        if (depth == 1) {
            key.append(s.data(), s.size());
            if (key == "messageId") ++message_id;
            else if (key == "payload") ++payload;
            // Without this the next key would be appended to the current one and never match.
            key.clear();
        }
        return true;
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
    bool on_double(double, json::string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

// Reads a record with one required string member `programId`, given as an object or,
// like any record, as an array holding just that one value.
std::optional<std::string> read_program_id(const json::value& data) {
    if (const auto* object = data.if_object()) {
        const auto* id = object->if_contains("programId");
        if (id && id->is_string()) return std::string(id->get_string());
        return std::nullopt;
    }
    if (const auto* array = data.if_array()) {
        // The array form must hold exactly one string: ["p1"] gives p1, while [] and ["p1","p2"]
        // give nothing.
        if (array->size() == 1 && (*array)[0].is_string()) return std::string((*array)[0].get_string());
    }
    return std::nullopt;
}

}  // namespace

std::optional<MessageEnvelope> MessageEnvelope::from_json(std::string_view text) {
    json::basic_parser<EnvelopeKeyCount> counter(parse_limits());
    error_code ec;
    // The false argument says that no more input follows, so truncated text is an error. Text
    // after the first complete value shows up as a smaller count of used characters.
    const std::size_t used = counter.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) return std::nullopt;
    // With messageId given as "a" and then "b", the count is 2 and the envelope is refused, where
    // the parse below would quietly keep "b".
    if (counter.handler().message_id != 1 || counter.handler().payload != 1) return std::nullopt;

    auto value = json::parse(json::string_view(text.data(), text.size()), ec, {}, parse_limits());
    if (ec || !value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    const auto* id = object.if_contains("messageId");
    const auto* payload = object.if_contains("payload");
    if (!id || !payload || !id->is_string() || !payload->is_string()) return std::nullopt;
    return MessageEnvelope{std::string(id->get_string()), std::string(payload->get_string())};
}

// The base64 step comes first and the UTF-8 check runs on its result, so the index in the second
// error counts decoded bytes, not characters of the envelope's payload.
std::expected<std::string, std::string> MessageEnvelope::decode_payload(const MessageEnvelope& envelope) {
    auto bytes = support::codec::base64_decode(envelope.payload);
    if (!bytes) return std::unexpected(fmt::format("Message envelope base64 decode error: {}", bytes.error()));
    if (auto bad = support::codec::first_invalid_utf8(*bytes))
        return std::unexpected(
            fmt::format("Could not convert decoded bytes to utf8: invalid utf-8 sequence from index {}", *bad));
    return std::move(*bytes);
}

std::optional<StartProgramMessage> StartProgramMessage::from_data(const json::value& data) {
    auto id = read_program_id(data);
    if (!id) return std::nullopt;
    return StartProgramMessage{std::move(*id)};
}

std::optional<StopProgramMessage> StopProgramMessage::from_data(const json::value& data) {
    auto id = read_program_id(data);
    if (!id) return std::nullopt;
    return StopProgramMessage{std::move(*id)};
}

// Accepts any JSON value, not just an object. A payload of null therefore gives a present value
// holding null, which differs from the empty result of a syntax error.
std::optional<json::value> parse_payload(std::string_view payload) {
    error_code ec;
    auto value = json::parse(json::string_view(payload.data(), payload.size()), ec, {}, parse_limits());
    if (ec) return std::nullopt;
    return value;
}

namespace {

// A scanner over text already accepted by the JSON parser, so it only has to find token ends.
struct JsonScanner {
    std::string_view text;
    std::size_t i = 0;

    bool at_end() const { return i >= text.size(); }
    void skip_space() {
        while (!at_end() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    }
    void skip_string() {
        // Starts past the opening quote and steps over the character after each backslash, so the
        // inner quote in "a\"b" does not end the string. The index finishes just past the closing
        // quote.
        for (++i; !at_end() && text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
        ++i;
    }
    // Expects the index on the value's first character and leaves it just past the last one. A
    // number or literal ends at a comma, closing bracket or whitespace.
    void skip_value() {
        if (text[i] == '"') return skip_string();
        if (text[i] == '{' || text[i] == '[') {
            int depth = 0;
            do {
                // Strings are skipped whole so that brackets inside them don't count: in {"a":"}"}
                // the depth goes from 1 to 0 only at the final brace.
                if (text[i] == '"') {
                    skip_string();
                    continue;
                }
                if (text[i] == '{' || text[i] == '[') ++depth;
                else if (text[i] == '}' || text[i] == ']') --depth;
                ++i;
            } while (!at_end() && depth > 0);
            return;
        }
        while (!at_end() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    }
};

}  // namespace

// Needs text that parse_payload accepts. The result is a view into that text, so it must not
// outlive the payload's buffer. For {"data": [1, 2] , "x": 3} and the key data it gives [1, 2],
// without the spaces around it.
std::optional<std::string_view> raw_member_text(std::string_view payload, std::string_view key) {
    JsonScanner scan{payload};
    scan.skip_space();
    if (scan.at_end() || payload[scan.i] != '{') return std::nullopt;
    ++scan.i;
    std::optional<std::string_view> found;
    // Runs through all members instead of stopping at a match, so the last of repeated keys wins,
    // as it does in the parsed value.
    for (;;) {
        scan.skip_space();
        if (scan.at_end() || payload[scan.i] != '"') break;
        const std::size_t key_start = scan.i;
        scan.skip_string();
        const std::string_view key_token = payload.substr(key_start, scan.i - key_start);
        scan.skip_space();
        ++scan.i;  // ':'
        scan.skip_space();
        const std::size_t value_start = scan.i;
        scan.skip_value();
        error_code ec;
        // The key is parsed with its quotes on, so one written with escapes is compared by its
        // decoded text.
        auto name = json::parse(json::string_view(key_token.data(), key_token.size()), ec);
        if (!ec && name.is_string() && name.get_string() == json::string_view(key.data(), key.size()))
            found = payload.substr(value_start, scan.i - value_start);
        scan.skip_space();
        if (scan.at_end() || payload[scan.i] != ',') break;
        ++scan.i;
    }
    return found;
}

std::optional<std::string> message_type(const json::value& payload) {
    const auto* object = payload.if_object();
    if (!object) return std::nullopt;
    const auto* type = object->if_contains("type");
    if (!type || !type->is_string()) return std::nullopt;
    return std::string(type->get_string());
}

// Unreadable payloads and those without a string type get no acknowledgement. A type that dispatch
// doesn't support still gets one, since only the remove request is excluded by name.
bool needs_acknowledgement(std::string_view payload) {
    auto value = parse_payload(payload);
    if (!value) return false;
    auto type = message_type(*value);
    return type && *type != "request:remove-program";
}

// Serializing escapes whatever the id contains. For the id m1 the result is
// {"ack":true,"messageId":"m1"}.
std::string acknowledgement(std::string_view message_id) {
    json::object ack;
    ack["ack"] = true;
    ack["messageId"] = json::string_view(message_id.data(), message_id.size());
    return json::serialize(ack);
}

}  // namespace velkari::parts::cc
