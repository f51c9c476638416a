#include "support/async/offload.hpp"

namespace velkari::support::async {

asio::thread_pool& blocking_pool() {
    // Small and fixed: blocking calls are rare and short (child processes, file writes).
    static asio::thread_pool pool(4);
    return pool;
}

}  // namespace velkari::support::async
