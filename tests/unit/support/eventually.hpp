// Waits in a coroutine for a condition that another part of the test brings about.
#pragma once

#include <chrono>
#include <functional>

#include "support/async/asio.hpp"

namespace velkari::testing {

// Checks `check` up to limit/period times, `period` apart, and gives whether it came true. It
// sleeps on a timer, not the thread: a blocked worker could hold the strand the condition waits on.
inline velkari::support::async::awaitable<bool> eventually(std::function<bool()> check, std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds period) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += period) {
        if (check()) co_return true;
        co_await velkari::support::async::sleep_for(period);
    }
    co_return false;
}

// Coroutines take no defaults of class type (g++ 12): this overload gives the usual bound, 20 s.
inline velkari::support::async::awaitable<bool> eventually(std::function<bool()> check) {
    using namespace std::chrono_literals;
    return eventually(std::move(check), 20s, 2ms);
}

}  // namespace velkari::testing
