#include "agent.hpp"

#include "parts/cc/command_control.hpp"
#include "parts/config/agent_config.hpp"
#include "parts/constants/constants.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/errors/errors.hpp"
#include "support/async/spawn.hpp"
#include "support/docker/client.hpp"
#include "support/log/log.hpp"
#include "support/net/usage.hpp"
#include "support/notify/notify.hpp"
#include "web_server/web_server.hpp"

namespace velkari {

using namespace std::chrono_literals;
using support::async::awaitable;

awaitable<void> async_main() {
    auto mode =
        std::make_shared<support::async::Guarded<parts::cc::ConnectionMode>>(parts::cc::ConnectionMode::Autonomous);
    auto program_logs_fresh = std::make_shared<support::async::Guarded<bool>>(true);

    log::init(parts::constants::log_filter_level());

    // The container-engine client with local defaults. Building it does no I/O: a missing engine
    // shows only when a request fails. An address it cannot use ends start-up.
    auto engine = support::docker::Client::connect_with_local_defaults();
    if (!engine)
        parts::errors::startup_failure("Failed to create the container-engine client: " +
                                       support::docker::to_string(engine.error()));

    auto control = parts::cc::CommandControl::new_();
    auto started = co_await control.initialize(mode, program_logs_fresh);
    if (!started) parts::errors::fatal_error(started.error());

    // What killed deployments left beside the bundles. A deployment of this process that may have
    // begun meanwhile holds its staging copy locked, so the clearing leaves that one alone.
    co_await parts::deploy::clear_interrupted_deployments();

    log::info(log::targets::agent, "Agent version {}", parts::constants::agent_version);
    // Under systemd: started (READY=1), and WATCHDOG=1 from a task of the workers while they turn.
    support::notify::announce_ready(co_await boost::asio::this_coro::executor);

    // The local page; a port it cannot bind ends only the server's task.
    web_server::WebServer server({"0.0.0.0", parts::config::AgentConfig::new_().get_http_port()}, mode);
    support::async::spawn(co_await boost::asio::this_coro::executor, server.start(), "web server");
    support::async::spawn(co_await boost::asio::this_coro::executor, support::net::report_data_use(), "data use");

    for (;;) co_await support::async::sleep_for(1s);
}

}  // namespace velkari
