/*
 * Runs one cycle and turns an escaping std::exception into a log line and a pause; other exception
 * types pass through to the caller.
 */
#include "support/async/survive.hpp"

#include <exception>

#include "support/log/log.hpp"

namespace velkari::support::async {

awaitable<void> survive(std::string_view target, std::string_view failure, std::chrono::steady_clock::duration pause,
                        awaitable<void> cycle) {
    // C++ forbids co_await inside a catch handler, so the flag carries the failure out to the
    // pause.
    bool failed = false;
    try {
        co_await std::move(cycle);
    } catch (const std::exception& e) {
        log::error(target, "{}: {}", failure, e.what());
        failed = true;
    }
    if (failed) co_await sleep_for(pause);
}

}  // namespace velkari::support::async
