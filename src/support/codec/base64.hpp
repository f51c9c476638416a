// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velkari::support::codec {

std::string base64_encode(std::string_view bytes);

// Strict decoding: padding required and canonical, spare bits zero, no white space.
// The error is a description of the first fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velkari::support::codec
