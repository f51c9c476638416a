/*
 * Turns the end of a spawned coroutine into a text that another task can await. The spawn
 * functions create a shared State, the completion handler passes the outcome to finish(), and
 * finish() sends it through a channel to join(). An empty text stands for a normal end. cancel()
 * shares the State's mutex with finish(), which marks the task as ended.
 */
#include "support/async/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "support/log/log.hpp"

namespace velkari::support::async {

// `error` must not be null, since rethrowing a null exception_ptr is undefined; callers here test
// it first.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void log_task_exception(const std::string& name, std::exception_ptr error) {
    log::error(log::targets::async, "Task {} ended with an error: {}", name, describe(error));
}

struct TaskHandle::State {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    // One slot lets finish() leave the result before anyone has called join().
    State(asio::any_io_executor ex) : done(ex, 1) {}
    Channel done;
    std::mutex mutex;
    asio::cancellation_signal signal;
    bool finished = false;
};

// Takes the one message finish() sends, so a single join() gets the result.
awaitable<std::optional<std::string>> TaskHandle::join() {
    auto [ec, failure] = co_await state_->done.async_receive(use_tuple);
    if (ec) throw boost::system::system_error(ec);
    if (failure.empty()) co_return std::nullopt;
    co_return failure;
}

void TaskHandle::cancel() {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) state_->signal.emit(asio::cancellation_type::terminal);
}

namespace {

void finish(TaskHandle::State& state, std::exception_ptr e, std::string failure) {
    {
        std::lock_guard l(state.mutex);
        state.finished = true;
    }
    if (e) failure = describe(e);
    // An exception with an empty what() would otherwise read as a normal end in join().
    if (e && failure.empty()) failure = "unknown error";
    state.done.try_send(boost::system::error_code{}, failure);
}

}  // namespace

// The handler's own reference to the State keeps signal and channel alive if the caller drops the
// handle early.
TaskHandle spawn_joinable(asio::any_io_executor ex, awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(ex);
    std::lock_guard lock(state->mutex);
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr e) { finish(*state, e, {}); }));
    return TaskHandle(state);
}

TaskHandle spawn_joinable(asio::any_io_executor ex, awaitable<std::expected<void, std::string>> task) {
    auto state = std::make_shared<TaskHandle::State>(ex);
    // finish() needs this mutex too, so a task ending on another thread waits until co_spawn has
    // returned.
    std::lock_guard lock(state->mutex);
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr e, std::expected<void, std::string> ended) {
                                                    finish(*state, e, ended ? std::string() : ended.error());
                                                }));
    return TaskHandle(state);
}

}  // namespace velkari::support::async
