// Common Asio names for coroutine code.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace velkari::support::async {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits for the given time without blocking the worker thread.
inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_awaitable);
}

// Runs `body` on a strand of its own and gives its result. A parallel group must run this way when
// its operations can complete on other threads: one that completes while the group is still being
// launched makes the launch cancel the others afterwards, by which time the group may have ended
// and its operations (a timer in the caller's frame) may be gone.
template <class T>
awaitable<T> on_own_strand(awaitable<T> body) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(body), use_awaitable);
}

}  // namespace velkari::support::async
