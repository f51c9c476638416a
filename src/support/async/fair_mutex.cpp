#include "support/async/fair_mutex.hpp"

#include <algorithm>

namespace velkari::support::async {

awaitable<FairMutex::Guard> FairMutex::lock() {
    std::shared_ptr<Channel> waiter;
    {
        std::lock_guard lock(state_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        // One slot: a hand-over sent before the waiter starts receiving is kept, not lost.
        waiter = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
        waiters_.push_back(waiter);
    }
    auto [ec] = co_await waiter->async_receive(use_tuple);
    if (ec) {
        bool handed_over;
        {
            std::lock_guard lock(state_);
            auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
            handed_over = it == waiters_.end();
            if (!handed_over) waiters_.erase(it);
        }
        if (handed_over) unlock();
        throw boost::system::system_error(ec);
    }
    co_return Guard(this);
}

FairMutex::Guard FairMutex::try_lock() {
    std::lock_guard lock(state_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

void FairMutex::unlock() {
    std::lock_guard lock(state_);
    while (!waiters_.empty()) {
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        // A waiter held by nobody else was destroyed with its coroutine while it waited (the
        // runtime shutting down). Its channel may already be shut down too, and Asio's channel
        // then takes a send for a receive it has dropped.
        if (next.use_count() == 1) continue;
        next->try_send(boost::system::error_code{});  // ownership passes straight to the oldest waiter
        return;
    }
    locked_ = false;
}

}  // namespace velkari::support::async
