/*
 * Converts bytes to padded base64 text and back, one group of three bytes and four symbols at a
 * time, packed into a 24-bit number. Decoding looks symbols up in a table built from the encoding
 * alphabet at compile time. It stops at the first fault and returns a message instead of partial
 * output.
 */
#include "support/codec/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace velkari::support::codec {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' keeps -1 like other bytes outside the alphabet, so padding in a wrong place ends as an
// invalid byte.
constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto table = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // Missing bytes count as zero bits: the single byte 0x4D gives n = 0x4D0000, symbols 19 and
    // 16, hence "TQ==".
    if (std::size_t rest = bytes.size() - i) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // A third symbol '=' is padding only if the fourth is too.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pad;
                n <<= 6;
                continue;
            }
            const auto v = table[static_cast<unsigned char>(c)];
            if (v < 0 || pad > 0)
                return std::unexpected(fmt::format("Invalid byte {}, offset {}.", int(std::uint8_t(c)), i + k));
            n = (n << 6) | std::uint32_t(v);
        }
        // Bits that reach no output byte must be zero, or several texts would decode alike: "TR=="
        // gives n = 0x4D1000 and is rejected at offset 1.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
            return std::unexpected(
                fmt::format("Invalid last symbol {}, offset {}.", int(std::uint8_t(text[i + 3 - pad])), i + 3 - pad));
        out += char(n >> 16);
        if (pad < 2) out += char((n >> 8) & 0xFF);
        if (pad < 1) out += char(n & 0xFF);
    }
    return out;
}

}  // namespace velkari::support::codec
