// Starting long-running tasks: an exception that escapes a task is logged, never swallowed.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/async/asio.hpp"

namespace velkari::support::async {

// Logs "Task {name} ended with an error: {what}" at error level.
void log_task_exception(const std::string& name, std::exception_ptr error);
// The description of a task's failure.
std::string describe(std::exception_ptr error);

template <class T>
void spawn(asio::any_io_executor ex, awaitable<T> task, std::string name) {
    asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e, auto&&...) {
        if (e) log_task_exception(name, e);
    });
}

// A handle to a spawned task whose end can be awaited.
class TaskHandle {
public:
    // Waits for the task; nothing when it ended normally, else the failure's description.
    awaitable<std::optional<std::string>> join();
    // Requests cancellation of the task at its next suspension point.
    void cancel();

    struct State;
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

TaskHandle spawn_joinable(asio::any_io_executor ex, awaitable<void> task);
// A task that ends with an error value: its text is the failure `join()` reports.
TaskHandle spawn_joinable(asio::any_io_executor ex, awaitable<std::expected<void, std::string>> task);

}  // namespace velkari::support::async
