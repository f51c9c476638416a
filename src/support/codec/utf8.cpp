/*
 * Finds faults in UTF-8 text, replaces them and looks for noncharacters. The validator decodes one
 * sequence at a time and gives the offset where the first bad one starts. The lossy conversion
 * calls it repeatedly on what is left of the input, and a separate check by byte ranges decides
 * how many bytes each replacement character covers.
 */
#include "support/codec/utf8.hpp"

#include <cstdint>

namespace velkari::support::codec {

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is reported at its lead byte.
        if (s.size() - i <= extra) return i;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cont & 0x3F);
        }
        static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        // The bit pattern alone admits overlong forms: C0 80 decodes to 0, below the 0x80 that two
        // bytes must reach.
        if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += extra + 1;
    }
    return std::nullopt;
}

namespace {

// How many bytes from `s[i]` on form the longest start of a well-formed sequence (at least 1),
// by the ranges of the Unicode standard's table of well-formed byte sequences.
std::size_t invalid_subpart(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    else return 1;
    std::size_t taken = 1;
    for (; taken < length && i + taken < s.size(); ++taken) {
        const auto b = static_cast<unsigned char>(s[i + taken]);
        if (b < low || b > high) break;
        // Only the second byte has a narrowed range. ED A0 80 therefore stops at A0 and counts one
        // byte, while E2 82 followed by 'A' counts two.
        low = 0x80, high = 0xBF;
    }
    return taken;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (auto bad = first_invalid_utf8(bytes)) {
        out.append(bytes.substr(0, *bad));
        out += "\xEF\xBF\xBD";
        // The count is at least 1, so each round shortens the input and the loop ends.
        bytes.remove_prefix(*bad + invalid_subpart(bytes, *bad));
    }
    out.append(bytes);
    return out;
}

bool has_noncharacter(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0xEF) continue;  // noncharacters all have 3- or 4-byte forms from 0xEF up
        const std::size_t extra = lead >= 0xF0 ? 3 : 2;
        std::uint32_t cp = lead & (lead >= 0xF0 ? 0x07 : 0x0F);
        for (std::size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // The mask ignores the lowest bit and the plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
        if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
        i += extra;
    }
    return false;
}

}  // namespace velkari::support::codec
