// Common Asio names for coroutine code.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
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

}  // namespace velkari::support::async
