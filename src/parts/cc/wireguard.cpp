#include "parts/cc/wireguard.hpp"

#include "parts/cc/cc_global.hpp"
#include "support/async/spawn.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

// The refresh (routing report, configuration fetch, interface restart, relay notice) is
// built on the cloud API client and the system tools; until then a refresh does nothing.
support::async::awaitable<void> get_latest_wireguard_config() { co_return; }

support::async::awaitable<void> handle_request_to_get_latest_wireguard_config() {
    log::info(cc_target, "Responding to request to get latest Wireguard config.");
    support::async::spawn(co_await boost::asio::this_coro::executor, get_latest_wireguard_config(),
                          "cloud-link refresh");
}

}  // namespace velkari::parts::cc
