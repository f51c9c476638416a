// The open log channels: one WebSocket per granted channel, kept in a map by channel name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/async/fair_mutex.hpp"
#include "support/ws/client.hpp"

namespace velkari::channel_manager {

struct Socket {
    std::unique_ptr<support::ws::Connection> stream;
    std::string program_id;
    std::uint16_t pings_in_flight = 0;  // keep-alive pings sent since the cloud last sent a frame
};

using SharedSocket = std::shared_ptr<support::async::Guarded<Socket>>;
using ChannelMap = std::map<std::string, SharedSocket>;
using SharedChannelMap = std::shared_ptr<support::async::Guarded<ChannelMap>>;

// The debug table of channels: a header row "Channel" | "Pings in flight" and one row per channel.
std::string render_channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

}  // namespace velkari::channel_manager
