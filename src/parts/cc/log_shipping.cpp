#include "parts/cc/log_shipping.hpp"

namespace velkari::parts::cc {

// The followers (one per program container) start here once log tailing is in place;
// so far a run only honours its shutdown signal, which is what the supervisor relies on.
support::async::awaitable<void> run_program_logs(channel_manager::SharedChannelManager,
                                                 support::async::WatchReceiver<bool> shutdown) {
    while (co_await shutdown.changed()) {
        if (shutdown.borrow()) co_return;
    }
}

}  // namespace velkari::parts::cc
