#include "parts/cc/log_shipping.hpp"

namespace velkari::parts::cc {

// The followers (one per program container) start here once log tailing is in place;
// so far a run only honours its shutdown signal, which is what the supervisor relies on.
support::async::awaitable<void> run_program_logs(channel_manager::SharedChannelManager,
                                                 support::async::WatchReceiver<bool> shutdown) {
    // g++ 12 miscompiles a co_await in a loop condition: the wait is a statement of its own.
    for (;;) {
        const bool changed = co_await shutdown.changed();
        if (!changed || shutdown.borrow()) co_return;
    }
}

}  // namespace velkari::parts::cc
