// The URL of the command-and-control link, from the credentials an authentication hands out: the
// agent's link and the device check open the same URL.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "parts/api/authenticate.hpp"

namespace velkari::parts::api {

inline constexpr std::size_t segment_length = 10;

// A fresh subscription segment: 10 characters from A-Z, a-z, 0-9.
std::string random_segment();

// endpoint/channel/segment with the query pairs subscriptionType=Key_Shared,
// receiverQueueSize=50 and token, form-urlencoded in that order. The error never holds the token.
std::expected<std::string, std::string> link_url(std::string_view endpoint, const ApiSocketCreds& creds,
                                                 std::string_view segment);

}  // namespace velkari::parts::api
