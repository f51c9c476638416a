#include "parts/cc/command_control.hpp"

#include "parts/config/agent_config.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

CommandControl CommandControl::new_() {
    (void)config::AgentConfig::new_();
    return CommandControl{};
}

support::async::awaitable<std::optional<std::string>> CommandControl::initialize(SharedMode, SharedFlag) {
    log::info(cc_target, "Parameter 'c2c_reconnect_time' set to {} seconds", 4);
    co_return std::nullopt;
}

}  // namespace velkari::parts::cc
