// A watched value: one sender broadcasts the latest value to any number of
// receivers, which wait for changes. The sender can tell whether receivers exist.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/async/asio.hpp"

namespace velkari::support::async {

namespace detail {
// State shared by one sender and its receivers. The mutex guards value, version, sender_alive and
// waiting; receivers is atomic because it is counted outside the mutex.
template <class T>
struct WatchState {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::atomic<int> receivers{0};
    std::vector<std::shared_ptr<Channel>> waiting;

    // The caller must hold the mutex. Each channel serves one wake-up and is then dropped; a
    // receiver that waits again registers a new one.
    void notify_locked() {
        for (auto& ch : waiting) ch->try_send(boost::system::error_code{});
        waiting.clear();
    }
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    // The current version counts as seen, so changed() reports only values sent after this point.
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
        ++state_->receivers;
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    // A copy inherits what the original has seen, so a change still pending for one is pending for
    // both.
    WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { ++state_->receivers; }
    // The count stays as it is: the moved-from receiver has a null state, which its destructor
    // skips.
    WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
    // The by-value parameter leaves with the old state, and its destructor lowers that state's
    // count.
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(state_, o.state_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (state_) --state_->receivers;
    }

    // Does not mark the value as seen, so a pending change is still reported by changed().
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Waits until a value newer than the last one seen is sent; false once the sender is gone.
    awaitable<bool> changed() {
        for (;;) {
            std::shared_ptr<typename detail::WatchState<T>::Channel> ch;
            {
                std::lock_guard lock(state_->mutex);
                // Checked before sender_alive, so a last value sent just before the sender went is
                // still reported. Several sends collapse into one change: with seen_ at 2 and
                // version at 5, one call returns true and the next waits.
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (!state_->sender_alive) co_return false;
                // The slot keeps a notification that arrives after the mutex is released but
                // before the receive starts.
                ch = std::make_shared<typename detail::WatchState<T>::Channel>(co_await asio::this_coro::executor, 1);
                state_->waiting.push_back(ch);
            }
            // Waking only means something happened; the loop looks again to tell a new value from
            // a departed sender.
            auto [ec] = co_await ch->async_receive(use_tuple);
            if (ec) throw boost::system::system_error(ec);
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;
    WatchSender(const WatchSender&) = delete;
    // A moved-from sender has no state and must not announce an end. Otherwise all waiting
    // receivers are woken so that changed() can return false.
    ~WatchSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->notify_locked();
    }

    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        // Raised even when the new value equals the old one, so every send counts as a change.
        ++state_->version;
        state_->notify_locked();
    }
    int receiver_count() const { return state_->receivers.load(); }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    // Built before the state is moved into the sender below; the receiver count therefore starts
    // at 1.
    WatchReceiver<T> receiver(state);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace velkari::support::async
