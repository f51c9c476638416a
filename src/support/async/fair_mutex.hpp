// A fair asynchronous mutex: waiters are served strictly first come, first served,
// and a waiting task yields its worker thread instead of blocking it.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "support/async/asio.hpp"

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

// A value that is only reachable while holding its fair mutex.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(FairMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { guard_.unlock(); }

    private:
        FairMutex::Guard guard_;
        T* value_;
    };

    explicit Guarded(T value = T{}) : value_(std::move(value)) {}

    awaitable<Lock> lock() {
        auto guard = co_await mutex_.lock();
        co_return Lock(std::move(guard), &value_);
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

private:
    FairMutex mutex_;
    T value_;
};

}  // namespace velkari::support::async
