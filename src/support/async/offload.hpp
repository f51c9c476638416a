// Runs a blocking call (child process, large file work) on a small thread pool
// and resumes the awaiting coroutine on its own executor afterwards.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <type_traits>

#include "support/async/asio.hpp"

namespace velkari::support::async {

asio::thread_pool& blocking_pool();

template <class F, class R = std::invoke_result_t<F>>
    requires(!std::is_void_v<R>)
awaitable<R> offload(F fn) {
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, R)>(
        [](auto handler, F fn) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
                std::exception_ptr error;
                R result{};
                try {
                    result = fn();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            });
        },
        use_awaitable, std::move(fn));
}

}  // namespace velkari::support::async
