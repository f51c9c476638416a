// Waiting for a channel's next item with a deadline.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <tuple>
#include <utility>

#include "support/async/asio.hpp"

namespace velkari::support::async {

// The channel's next item (its error and value), or nothing once `deadline` has passed. The receive
// races a timer and the loser is cancelled: a cancelled receive takes nothing off the channel, so no
// item is lost to a time-out, and one that completed counts even when the timer fired in the same
// instant. A receive cancelled by the channel's owner counts as the deadline. When the channel's
// sends complete on other threads, run this on a strand of its own (`on_own_strand`).
// In Boost 1.81 a cancelled receive leaves a buffered channel refusing `try_send` until the next
// receive waits on it; `async_send` waits for that receive, so nothing is lost, only buffered later.
template <class T, class Channel>
awaitable<std::optional<std::tuple<boost::system::error_code, T>>> receive_until(
    Channel& channel, std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, ec, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    (void)order;
    (void)timer_ec;
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
        co_return std::nullopt;
    co_return std::tuple<boost::system::error_code, T>(ec, std::move(value));
}

}  // namespace velkari::support::async
