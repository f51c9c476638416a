// Process entry: the command line with its two commands and the default start action.
#include <malloc.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "parts/constants/constants.hpp"
#include "parts/errors/errors.hpp"
#include "support/async/spawn.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view app_name = "Quorvel Agent";
constexpr std::string_view app_description = "Remote management agent for the Quorvel service";
constexpr std::string_view app_author = "Quorvel engineering";

struct Command {
    std::string_view name;
    std::string_view alias;
    std::string_view description;
    int (*action)();
};

int version_action() {
    std::cout << velkari::parts::constants::agent_version << '\n' << std::flush;
    return 0;
}

int start_action() {
    std::unique_ptr<asio::io_context> io;
    std::vector<std::thread> workers;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    // glibc gives each new thread an arena of its own up to 8 per core, each keeping its own spare
    // memory; for a few mostly idle threads two arenas are enough.
    mallopt(M_ARENA_MAX, 2);
    try {
        unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        // One worker per core, but a worker keeps the work it finds instead of waking an idle one for
        // every queued step (Asio's concurrency hint 1; all locking stays on). The hand-over cost a
        // futex wake and a context switch per event, most of what an idle agent spent. Idle workers
        // still take what is posted from outside (the blocking-call pool); long blocking steps run on
        // that pool, never on a worker.
        io = std::make_unique<asio::io_context>(1);
        guard.emplace(io->get_executor());
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
    } catch (const std::exception& e) {
        velkari::parts::errors::startup_failure(std::string("Failed to build the runtime: ") + e.what());
    }
    // async_main runs on the worker threads; the main thread waits for it, which in practice is forever.
    std::promise<void> done;
    asio::co_spawn(io->get_executor(), velkari::async_main(), [&done](std::exception_ptr e) {
        if (e) velkari::support::async::log_task_exception("async_main", e);
        done.set_value();
    });
    done.get_future().wait();
    io->stop();
    for (auto& t : workers) t.join();
    return 0;
}

constexpr Command commands[] = {
    {"start", "s", "Starts the agent", start_action},
    {"version", "v", "Returns the current version", version_action},
};

void print_help() {
    std::cout << app_name << "\n"
              << app_author << "\n"
              << app_description << "\n\n"
              << "USAGE:\n    quorvel-agent [COMMAND]\n\nCOMMANDS:\n";
    for (const auto& c : commands) std::cout << "    " << c.name << ", " << c.alias << "    " << c.description << "\n";
    std::cout << "\nFLAGS:\n    -h, --help    Prints help information\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv, argv + argc);
    if (args.size() > 1) {
        for (const auto& c : commands)
            if (args[1] == c.name || args[1] == c.alias) return c.action();
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-h" || args[i] == "--help") {
            print_help();
            return 0;
        }
    }
    return start_action();
}
