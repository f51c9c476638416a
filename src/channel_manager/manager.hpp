// The channel manager: one WebSocket per granted log channel. So far only its shared handle
// exists; the orchestrator creates it and hands it to the link reader (for deployments) and
// to log shipping, which hold it under its lock.
#pragma once

#include <memory>

#include "support/async/fair_mutex.hpp"

namespace velkari::channel_manager {

class ChannelManager {};

using SharedChannelManager = std::shared_ptr<support::async::Guarded<ChannelManager>>;

}  // namespace velkari::channel_manager
