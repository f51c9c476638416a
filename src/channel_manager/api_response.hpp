// The grant list the cloud answers with, and the text of a refusal's body.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkari::channel_manager {

struct ChannelType {
    std::string type;        // `type`; the agent opens only "program-log-channel"
    std::string program_id;  // `programId`
};

// One granted channel. Every member is required; unknown members are ignored.
struct ChannelGrant {
    std::string url;           // `url`, ws:// or wss://, used unchanged
    std::string channel_name;  // `channelName`
    ChannelType channel_type;  // `channelType`
};

// A JSON array of grants, strictly: any missing member or wrong type refuses the whole answer.
std::expected<std::vector<ChannelGrant>, std::string> decode_channel_grants(std::string_view body);

// A body as UTF-8 text: a byte-order mark (UTF-8, UTF-16 LE/BE) wins and is stripped, else the
// Content-Type's charset, else UTF-8. Invalid sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace velkari::channel_manager
