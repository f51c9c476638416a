// The channel grants client: which log channels the cloud lets the agent open.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "parts/config/agent_config.hpp"
#include "support/async/asio.hpp"

namespace velkari::channel_manager {

// The one operation the channel manager needs; shared between tasks and threads.
class ChannelApiProvider {
public:
    virtual ~ChannelApiProvider() = default;
    // Nothing when the grants could not be obtained; an empty list when none is granted.
    virtual support::async::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

// GET /agent/authenticated/web-socket-channels with the agent's id and secret, read once when built.
class ChannelApiClient final : public ChannelApiProvider {
public:
    // Reads the id and secret now (missing keys end the process); the base URL is the build's.
    static std::shared_ptr<ChannelApiClient> new_(parts::config::AgentConfig config);
    static std::shared_ptr<ChannelApiClient> new_(parts::config::AgentConfig config, std::string base_url);

    support::async::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

private:
    ChannelApiClient(std::string base_url, std::string agent_id, std::string agent_secret);

    const std::string base_url_;
    const std::string agent_id_;
    const std::string agent_secret_;
};

}  // namespace velkari::channel_manager
