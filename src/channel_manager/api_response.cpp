/*
 * Turns the body of a channel grants answer into typed grants, or, for an answer that is to be
 * logged, into valid UTF-8 text. The grant path parses the whole JSON document, then checks each
 * element field by field and passes the first error up as a message. The text path picks an
 * encoding from a byte order mark or the Content-Type, converts with iconv and ends in a lossy
 * UTF-8 pass.
 */
#include "channel_manager/api_response.hpp"

#include <iconv.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "support/codec/text.hpp"
#include "support/codec/utf8.hpp"

namespace velkari::channel_manager {

namespace json = boost::json;

namespace {

// The where text only serves the message, for example: missing field `programId` in grant 2
// `channelType`. A JSON null counts as a wrong type, not as a missing field.
std::expected<std::string, std::string> member_string(const json::object& object, std::string_view key,
                                                      std::string_view where) {
    const auto* value = object.if_contains(key);
    if (!value) return std::unexpected(fmt::format("missing field `{}` in {}", key, where));
    if (!value->is_string())
        return std::unexpected(fmt::format("invalid type for `{}` in {}: expected a string", key, where));
    return std::string(value->get_string());
}

// Fields are checked in a fixed order and the first bad one decides the message. Members not asked
// for here are ignored, so the answer may gain fields without breaking the decoding.
std::expected<ChannelGrant, std::string> decode_grant(const json::value& value, std::size_t index) {
    const std::string where = fmt::format("grant {}", index);
    const auto* object = value.if_object();
    if (!object) return std::unexpected(fmt::format("invalid type for {}: expected an object", where));
    ChannelGrant grant;
    auto url = member_string(*object, "url", where);
    if (!url) return std::unexpected(url.error());
    auto name = member_string(*object, "channelName", where);
    if (!name) return std::unexpected(name.error());
    const auto* type_value = object->if_contains("channelType");
    if (!type_value) return std::unexpected(fmt::format("missing field `channelType` in {}", where));
    const auto* type_object = type_value->if_object();
    if (!type_object)
        return std::unexpected(fmt::format("invalid type for `channelType` in {}: expected an object", where));
    auto type = member_string(*type_object, "type", where + " `channelType`");
    if (!type) return std::unexpected(type.error());
    auto program_id = member_string(*type_object, "programId", where + " `channelType`");
    if (!program_id) return std::unexpected(program_id.error());
    grant.url = std::move(*url);
    grant.channel_name = std::move(*name);
    grant.channel_type = ChannelType{std::move(*type), std::move(*program_id)};
    return grant;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

using support::codec::trim;
constexpr std::string_view ows = " \t";  // the optional white space around HTTP header parameters

// The charset parameter of a Content-Type value, lower-cased, when it is a plausible encoding label.
// Anything else (paths, odd characters) is ignored: the label goes to the converter's module lookup.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        std::size_t end = content_type.find(';', start + 1);
        std::string_view param =
            trim(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1), ows);
        // Must advance before the continue below, or a parameter other than charset would be
        // examined forever.
        start = end;
        auto eq = param.find('=');
        if (eq == std::string_view::npos || lower(trim(param.substr(0, eq), ows)) != "charset") continue;
        std::string_view value = trim(param.substr(eq + 1), ows);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The first charset parameter decides: when its value is unusable the search ends rather
        // than trying a later one.
        if (value.empty() || value.size() > 40) return std::nullopt;
        for (unsigned char c : value)
            if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return std::nullopt;
        // For example, text/html; Charset="ISO-8859-1" gives iso-8859-1.
        return lower(value);
    }
    return std::nullopt;
}

// Converts with iconv; an unknown encoding gives nothing. Each undecodable unit becomes U+FFFD.
std::optional<std::string> convert(std::string_view bytes, const char* from, std::size_t unit) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string buffer(4096, '\0');
    // iconv takes a non-const pointer to its input but does not write through it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out_ptr = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t rc = ::iconv(cd, &in, &in_left, &out_ptr, &out_left);
        // Saved at once, since the append below may allocate and change errno.
        const int err = errno;
        out.append(buffer.data(), buffer.size() - out_left);
        // A full output buffer is no error: iconv has moved the input pointer past what it
        // converted, so the next round continues from there with the buffer empty again.
        if (rc != static_cast<std::size_t>(-1) || err == E2BIG) continue;
        out += "\xEF\xBF\xBD";
        if (err == EINVAL) break;  // truncated sequence at the end
        // Skipping a whole unit keeps 16-bit text aligned, and the reset after it clears any shift
        // state left by the bad input. With a unit of 1, the UTF-8 bytes 41 FF 42 become A,
        // U+FFFD, B.
        const std::size_t skip = std::min(unit, in_left);
        in += skip;
        in_left -= skip;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace

// All or nothing: one malformed grant rejects the whole list, while an empty array is a success
// with no grants.
std::expected<std::vector<ChannelGrant>, std::string> decode_channel_grants(std::string_view body) {
    boost::system::error_code ec;
    json::value document = json::parse(body, ec);
    if (ec) return std::unexpected(ec.message());
    const auto* array = document.if_array();
    if (!array) return std::unexpected(std::string("invalid type: expected a JSON array of channel grants"));
    std::vector<ChannelGrant> grants;
    grants.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto grant = decode_grant((*array)[i], i);
        if (!grant) return std::unexpected(grant.error());
        grants.push_back(std::move(*grant));
    }
    return grants;
}

// A byte order mark outranks the declared charset and is removed from the text. With neither, the
// body is read as UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
    std::string encoding = "utf-8";
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    } else if (body.starts_with("\xFE\xFF")) {
        body.remove_prefix(2);
        encoding = "utf-16be";
    } else if (body.starts_with("\xFF\xFE")) {
        body.remove_prefix(2);
        encoding = "utf-16le";
    } else if (auto charset = charset_of(content_type)) {
        encoding = *charset;
    }
    // The prefix also covers a plain utf-16 label taken from the Content-Type.
    const std::size_t unit = encoding.starts_with("utf-16") ? 2 : 1;
    // The converters pass some ill-formed sequences through (UTF-8 beyond U+10FFFF, for one).
    if (auto text = convert(body, encoding.c_str(), unit)) return support::codec::to_utf8_lossy(*text);
    // Reached when iconv does not know the declared encoding: the body is then read as UTF-8, and
    // the result is empty only if that converter cannot be opened either or the body is empty.
    return support::codec::to_utf8_lossy(convert(body, "UTF-8", 1).value_or(std::string()));
}

}  // namespace velkari::channel_manager
