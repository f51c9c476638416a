// A periodic ticker: the first tick is immediate; ticks missed during a long pass
// are delivered at once, one after another, before the regular rhythm resumes.
#pragma once

#include "support/async/asio.hpp"

namespace velkari::support::async {

class Ticker {
public:
    using clock = std::chrono::steady_clock;
    Ticker(asio::any_io_executor ex, clock::duration period)
        : timer_(std::move(ex)), period_(period), next_(clock::now()) {}

    awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(use_awaitable);
        next_ += period_;
    }

private:
    asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
};

}  // namespace velkari::support::async
