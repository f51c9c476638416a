// The record a log channel carries; apart from manager.cpp, as it needs none of the connections.
#include <boost/json.hpp>

#include <cstdint>
#include <limits>

#include "channel_manager/manager.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/codec/utf8.hpp"

namespace velkari::channel_manager {

namespace json = boost::json;

json::value ChannelManager::create_payload(std::string_view message, std::string_view timestamp) {
    json::value created_at = nullptr;
    if (auto instant = support::codec::parse_rfc3339(timestamp)) {
        const __int128 nanos = static_cast<__int128>(instant->seconds) * 1'000'000'000 + instant->nanos;
        if (nanos >= std::numeric_limits<std::int64_t>::min() && nanos <= std::numeric_limits<std::int64_t>::max())
            created_at = static_cast<std::int64_t>(nanos);
    }
    json::object inner;
    if (support::codec::is_valid_utf8(message)) inner["body"] = message;
    else inner["body"] = support::codec::to_utf8_lossy(message);
    inner["createdAt"] = std::move(created_at);
    json::object record;
    record["payload"] = support::codec::base64_encode(json::serialize(inner));
    return record;
}

}  // namespace velkari::channel_manager
