// The cloud link: the WireGuard interface whose configuration the cloud owns.
#pragma once

#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// One complete refresh of the cloud link.
support::async::awaitable<void> get_latest_wireguard_config();

// Handler of "wireguard:let-latest-config": starts a refresh as a task of its own and returns at once.
support::async::awaitable<void> handle_request_to_get_latest_wireguard_config();

}  // namespace velkari::parts::cc
