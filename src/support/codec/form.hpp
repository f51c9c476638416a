// application/x-www-form-urlencoded, for query strings.
#pragma once

#include <string>
#include <string_view>

namespace velkari::support::codec {

// Letters, digits and "*-._" stay as they are, a space becomes "+", every other byte "%XX" (upper
// case hex). Boost.URL's own query encoding would leave "/", ":", "?" and more raw.
std::string form_encode(std::string_view text);

}  // namespace velkari::support::codec
