// One program-logs run: ships the container logs of the device's programs through the
// channel manager until its shutdown signal turns true. The supervisor keeps one going.
#pragma once

#include "channel_manager/manager.hpp"
#include "support/async/asio.hpp"
#include "support/async/watch.hpp"

namespace velkari::parts::cc {

support::async::awaitable<void> run_program_logs(channel_manager::SharedChannelManager channel_manager,
                                                 support::async::WatchReceiver<bool> shutdown);

}  // namespace velkari::parts::cc
