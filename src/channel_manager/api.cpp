/*
 * Asks the cloud API for the channels this agent may open and turns the HTTP answer into grants or
 * nothing. Both factories end in the private constructor, which keeps its own copies of the base
 * URL and credentials, so a request needs no configuration. A failed send, a status outside 2xx
 * and an unreadable body are each logged at debug level and all give nullopt, so a caller cannot
 * tell them apart.
 */
#include "channel_manager/api.hpp"

#include <strings.h>

#include "build_settings.hpp"
#include "support/http/client.hpp"
#include "support/log/log.hpp"

namespace velkari::channel_manager {

using namespace std::chrono_literals;
namespace http = support::http;

std::shared_ptr<ChannelApiClient> ChannelApiClient::new_(parts::config::AgentConfig config) {
    return new_(std::move(config), std::string(build::api_base_url));
}

std::shared_ptr<ChannelApiClient> ChannelApiClient::new_(parts::config::AgentConfig config, std::string base_url) {
    std::string id = config.get_agent_id();
    std::string secret = config.get_agent_secret();
    // The constructor is private, so std::make_shared could not call it; hence the plain new.
    return std::shared_ptr<ChannelApiClient>(
        new ChannelApiClient(std::move(base_url), std::move(id), std::move(secret)));
}

ChannelApiClient::ChannelApiClient(std::string base_url, std::string agent_id, std::string agent_secret)
    : base_url_(std::move(base_url)), agent_id_(std::move(agent_id)), agent_secret_(std::move(agent_secret)) {}

support::async::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
    http::Request request;
    request.method = "GET";
    request.url = base_url_ + "/agent/authenticated/web-socket-channels";
    request.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
    request.timeout = 30s;
    auto answer = co_await http::send(std::move(request));
    if (!answer) {
        log::debug(log::targets::channel_api, "Failed to send request: {}", answer.error().message);
        co_return std::nullopt;
    }
    if (answer->status >= 200 && answer->status <= 299) {
        auto grants = decode_channel_grants(answer->body);
        if (!grants) {
            log::debug(log::targets::channel_api, "Failed to deserialize response: {}", grants.error());
            co_return std::nullopt;
        }
        // An empty JSON array ends here too, as an engaged optional holding an empty vector, which
        // is distinct from nullopt.
        co_return std::move(*grants);
    }
    std::string content_type;
    // The length test keeps strncasecmp from accepting longer names that merely begin with
    // Content-Type. If the header repeats, the last one wins; if it is absent, the text stays
    // empty and names no charset.
    for (const auto& header : answer->headers)
        if (header.name.size() == 12 && strncasecmp(header.name.c_str(), "Content-Type", 12) == 0)
            content_type = header.value;
    log::debug(log::targets::channel_api, "Channel grants request failed with status {}: {}", answer->status,
               decode_body_text(answer->body, content_type));
    co_return std::nullopt;
}

}  // namespace velkari::channel_manager
