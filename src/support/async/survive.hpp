// One cycle of a long-running task that must outlive its own bugs.
#pragma once

#include <chrono>
#include <string_view>

#include "support/async/asio.hpp"

namespace velkari::support::async {

// Runs `cycle`. An exception that escapes it is logged as "<failure>: <what>" under `target`, and
// then `pause` passes before the caller's next cycle, so a cycle that fails at once cannot spin.
// `target` and `failure` must outlive the call (literals, constants).
awaitable<void> survive(std::string_view target, std::string_view failure, std::chrono::steady_clock::duration pause,
                        awaitable<void> cycle);

}  // namespace velkari::support::async
