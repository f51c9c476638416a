// Runs a coroutine to completion on an io_context driven by several threads, like the agent's
// runtime, and returns its result (or rethrows what escaped it).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace velkari::testing {

template <class F>
auto run(F make, int threads = 2) {
    namespace asio = boost::asio;
    asio::io_context io(threads);
    using R = typename decltype(make())::value_type;
    std::promise<R> done;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, auto... value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value)...);
    });
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    auto result = done.get_future();
    result.wait();
    io.stop();
    for (auto& t : pool) t.join();
    return result.get();
}

}  // namespace velkari::testing
