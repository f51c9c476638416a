/*
 * Trims text without copying it and renders text for diagnostics as a quoted, escaped string.
 */
#include "support/codec/text.hpp"

#include <fmt/format.h>

namespace velkari::support::codec {

std::string_view trim(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    // Nothing but trimmed characters: the empty result still points to the end of text.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because a negative char from a multi-byte UTF-8 sequence would count as below 0x20
    // and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += char(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace velkari::support::codec
