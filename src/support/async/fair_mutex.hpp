// A fair asynchronous mutex: waiters are served strictly first come, first served,
// and a waiting task yields its worker thread instead of blocking it.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <concepts>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "support/async/asio.hpp"
#include "support/async/doorbell.hpp"

namespace velkari::support::async {

class FairMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(FairMutex* m) : mutex_(m) {}
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                mutex_ = std::exchange(o.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (auto m = std::exchange(mutex_, nullptr)) m->unlock();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        FairMutex* mutex_ = nullptr;
    };

    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    // A waiter cancelled while queued leaves the queue; if ownership had already
    // been handed to it, it passes the lock on to the next waiter.
    awaitable<Guard> lock();
    // Takes the lock only if it is free at once.
    Guard try_lock();

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void unlock();

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Channel>> waiters_;
};

// A small value whose changes can be watched: the holder of a lock that leaves it changed rings
// the watcher's doorbell on release.
template <class T>
concept Watchable = std::is_trivially_copyable_v<T> && std::equality_comparable<T>;

// A value that is only reachable while holding its fair mutex.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(FairMutex::Guard guard, Guarded* owner) : guard_(std::move(guard)), owner_(owner) {
            if constexpr (Watchable<T>) before_ = owner->value_;
        }
        Lock(Lock&&) noexcept = default;
        Lock& operator=(Lock&& other) noexcept {
            if (this != &other) {
                release();
                guard_ = std::move(other.guard_);
                owner_ = other.owner_;
                before_ = other.before_;
            }
            return *this;
        }
        ~Lock() { release(); }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        void unlock() { release(); }

    private:
        void release() {
            if (!guard_.owns_lock()) return;
            if constexpr (Watchable<T>) {
                std::shared_ptr<Doorbell> bell;
                if (owner_->value_ != before_) {
                    owner_->last_set_.store(owner_->value_, std::memory_order_release);
                    bell = owner_->watcher_;
                }
                guard_.unlock();
                if (bell) bell->ring();
            } else {
                guard_.unlock();
            }
        }

        struct Nothing {};
        FairMutex::Guard guard_;
        Guarded* owner_;
        [[no_unique_address]] std::conditional_t<Watchable<T>, T, Nothing> before_{};
    };

    explicit Guarded(T value = T{}) : value_(std::move(value)) {
        if constexpr (Watchable<T>) last_set_.store(value_);
    }

    awaitable<Lock> lock() {
        auto guard = co_await mutex_.lock();
        co_return Lock(std::move(guard), this);
    }
    // Reads a copy of the value under the lock.
    awaitable<T> get() {
        auto l = co_await lock();
        co_return *l;
    }
    // Replaces the value under the lock.
    awaitable<void> set(T value) {
        auto l = co_await lock();
        *l = std::move(value);
    }
    // The value as the last holder of the lock left it, read without waiting for the lock: for a
    // reader that must answer at once even while a holder keeps the lock for minutes.
    T last_set() const
        requires Watchable<T>
    {
        return last_set_.load(std::memory_order_acquire);
    }
    // From now on every change of the value rings the bell (one watcher; a later call replaces it).
    awaitable<void> watch_changes(std::shared_ptr<Doorbell> bell)
        requires Watchable<T>
    {
        auto l = co_await lock();
        watcher_ = std::move(bell);
    }

private:
    struct Nothing {};
    FairMutex mutex_;
    T value_;
    std::shared_ptr<Doorbell> watcher_;
    [[no_unique_address]] std::conditional_t<Watchable<T>, std::atomic<T>, Nothing> last_set_{};
};

}  // namespace velkari::support::async
