// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkari::support::codec {

// The byte offset of the first invalid sequence, or nothing when the text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// Whether valid UTF-8 holds one of Unicode's noncharacters (U+FDD0 to U+FDEF, U+xxFFFE, U+xxFFFF),
// which some writers (yaml-cpp's emitter) replace with U+FFFD.
bool has_noncharacter(std::string_view utf8);

// The bytes as UTF-8 with each maximal invalid subpart replaced by U+FFFD (the usual lossy decoding).
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace velkari::support::codec
