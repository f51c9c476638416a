// A doorbell: any thread rings it; one task waits until it has been rung since its last wait.
// Rings while nobody waits are remembered (as one), so a wake-up is never lost.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>

#include "support/async/asio.hpp"

namespace velkari::support::async {

class Doorbell {
public:
    void ring() {
        std::lock_guard lock(mutex_);
        rung_ = true;
        if (waiter_) waiter_->try_send(boost::system::error_code{});
        waiter_.reset();
    }

    // Forgets the rings so far, for a task about to look at everything they announced: a ring
    // after this is remembered as usual.
    void clear() {
        std::lock_guard lock(mutex_);
        rung_ = false;
    }

    // For one waiting task at a time.
    awaitable<void> wait() {
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard lock(mutex_);
            if (rung_) {
                rung_ = false;
                co_return;
            }
            channel = std::make_shared<Channel>(ex, 1);
            waiter_ = channel;
        }
        auto [ec] = co_await channel->async_receive(use_tuple);
        std::lock_guard lock(mutex_);
        if (waiter_ == channel) waiter_.reset();
        if (ec) throw boost::system::system_error(ec);
        rung_ = false;
    }

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mutex_;
    bool rung_ = false;
    std::shared_ptr<Channel> waiter_;
};

}  // namespace velkari::support::async
