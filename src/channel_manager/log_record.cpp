// The record a log channel carries; apart from manager.cpp, as it needs none of the connections.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "channel_manager/manager.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/codec/utf8.hpp"

namespace velkari::channel_manager {

namespace json = boost::json;

namespace {

// The base64 of {"body":...,"createdAt":...}. The text is written directly, with the string
// escaped by Boost.JSON: the same bytes as serialising the object, without building one per line.
std::string encoded_inner(std::string_view message, std::string_view timestamp) {
    std::string inner = R"({"body":)";
    if (support::codec::is_valid_utf8(message)) inner += json::serialize(json::string_view(message));
    else inner += json::serialize(json::string_view(support::codec::to_utf8_lossy(message)));
    inner += R"(,"createdAt":)";
    std::optional<std::int64_t> created_at;
    if (auto instant = support::codec::parse_rfc3339(timestamp)) {
        const __int128 nanos = static_cast<__int128>(instant->seconds) * 1'000'000'000 + instant->nanos;
        if (nanos >= std::numeric_limits<std::int64_t>::min() && nanos <= std::numeric_limits<std::int64_t>::max())
            created_at = static_cast<std::int64_t>(nanos);
    }
    if (created_at) inner += fmt::format_int(*created_at).str();
    else inner += "null";
    inner += '}';
    return support::codec::base64_encode(inner);
}

}  // namespace

json::value ChannelManager::create_payload(std::string_view message, std::string_view timestamp) {
    json::object record;
    record["payload"] = encoded_inner(message, timestamp);
    return record;
}

std::string ChannelManager::record_text(std::string_view message, std::string_view timestamp) {
    // Base64 needs no escaping inside a JSON string.
    return R"({"payload":")" + encoded_inner(message, timestamp) + R"("})";
}

}  // namespace velkari::channel_manager
