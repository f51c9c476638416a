// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace velkari::support::codec {

// The ASCII white space of the C locale.
inline constexpr std::string_view white_space = " \t\n\r\f\v";

// `text` without the leading and trailing characters of `chars` (locale-independent).
std::string_view trim(std::string_view text, std::string_view chars = white_space);

// `text` quoted, with '"', '\\', line breaks and tabs escaped and other control characters as
// \u{hex}: the debug rendering of a text in diagnostic lines ("a\"b").
std::string debug_quoted(std::string_view text);

}  // namespace velkari::support::codec
