// The messages of the command-and-control link: the envelope of one queued message,
// the payload records read from its `data`, and the acknowledgement.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkari::parts::cc {

// One text frame of the link: {"messageId": "...", "payload": "<base64 of the payload JSON>"}.
struct MessageEnvelope {
    std::string message_id;
    std::string payload;

    // Strict: a JSON object with exactly one string `messageId` and one string `payload`
    // (other members ignored) and nothing after it but white space.
    static std::optional<MessageEnvelope> from_json(std::string_view text);

    // The payload text: canonical standard base64 holding UTF-8.
    static std::expected<std::string, std::string> decode_payload(const MessageEnvelope& envelope);
};

// `data` of "request:start-program".
struct StartProgramMessage {
    std::string program_id;
    static std::optional<StartProgramMessage> from_data(const boost::json::value& data);
};

// `data` of "request:stop-program" and "request:remove-program".
struct StopProgramMessage {
    std::string program_id;
    static std::optional<StopProgramMessage> from_data(const boost::json::value& data);
};

// The payload parsed as JSON, or nothing when it is not JSON.
std::optional<boost::json::value> parse_payload(std::string_view payload);

// The raw text of the last top-level member `key` of a payload that parse_payload accepted and
// whose top level is an object; nothing when there is no such member. Records that must refuse
// repeated keys (the deployment manifest) are parsed from this text, not from the parsed value.
std::optional<std::string_view> raw_member_text(std::string_view payload, std::string_view key);

// The payload's `type` when it is a JSON object with a string `type`.
std::optional<std::string> message_type(const boost::json::value& payload);

// Whether a handled payload is acknowledged: it is JSON with a string `type` other than
// "request:remove-program".
bool needs_acknowledgement(std::string_view payload);

// {"ack":true,"messageId":"..."}, compact.
std::string acknowledgement(std::string_view message_id);

}  // namespace velkari::parts::cc
