/*
 * Carries out start, stop and remove requests for a program's container. Each handler takes the
 * program id from `data`, builds an engine client through open_engine and then awaits one
 * container operation. Unreadable data or an engine that cannot be opened ends the handler early
 * with a log line, so a caller learns nothing of the outcome from the returned awaitable.
 */
#include "parts/cc/program_control.hpp"

#include "parts/cc/messages.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/program_logs/log_positions.hpp"
#include "support/codec/rfc3339.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

namespace {

// The engine client is built per message; it does no I/O until its first request.
std::optional<deploy::DockerManager> open_engine(const Context& context) {
    auto client = context.open_engine();
    if (!client) {
        log::error(log::targets::program_control, "Could not reach the container engine: {}",
                   support::docker::to_string(client.error()));
        return std::nullopt;
    }
    // The client is moved out of the result, so the returned manager owns it for the rest of the
    // handler.
    return deploy::DockerManager(std::move(*client));
}

}  // namespace

// `data` and `context` are taken by value because a coroutine keeps its parameters in its own
// frame, where they stay valid across each suspension.
support::async::awaitable<void> handle_start_program_message(boost::json::value data, Context context) {
    auto message = StartProgramMessage::from_data(data);
    if (!message) {
        log::error(log::targets::program_control,
                   "Got an advisory to start a program but could not deserialize the request.");
        co_return;
    }
    log::info(log::targets::program_control, "Attempting to start program '{}'.", message->program_id);
    auto docker = open_engine(context);
    if (!docker) co_return;
    std::string program_id = message->program_id;
    auto outcome = co_await docker->start_container(program_id, context.program_logs_fresh);
    // Any other outcome leaves the saved log position as it was. After an accepted start, a
    // failure to save the position is only logged and the container is left alone.
    if (outcome != deploy::StartOutcome::accepted) co_return;

    // Log shipping restarts from the moment of the start, so only lines written after it are sent.
    if (auto saved = program_logs::reset_log_position(program_id, support::codec::now_unix_micros()); !saved)
        log::debug(log::targets::program_control, "Error saving log positions for program {}: {}", program_id,
                   saved.error());
}

support::async::awaitable<void> handle_stop_program_message(boost::json::value data, Context context) {
    auto message = StopProgramMessage::from_data(data);
    if (!message) {
        log::error(log::targets::program_control,
                   "Got an advisory to stop a program but could not deserialize the request.");
        co_return;
    }
    log::info(log::targets::program_control, "Attempting to stop program '{}'.", message->program_id);
    auto docker = open_engine(context);
    if (!docker) co_return;
    std::string program_id = message->program_id;
    // Unlike a start, a stop does not touch the saved log position.
    co_await docker->stop_container(program_id, context.program_logs_fresh);
}

support::async::awaitable<void> handle_remove_program_message(boost::json::value data, Context context) {
    auto message = StopProgramMessage::from_data(data);
    if (!message) {
        log::error(log::targets::program_control,
                   "Got an advisory to remove a docker program but could not deserialize the request.");
        co_return;
    }
    auto docker = open_engine(context);
    if (!docker) co_return;
    std::string program_id = message->program_id;
    // The container goes first because the engine holds on to an image that a container still
    // uses. Without an image in the result, the second step is skipped.
    auto image = co_await docker->remove_container(program_id, context.program_logs_fresh);
    // The removed program's image would otherwise stay on the disk; the engine keeps it while
    // another container uses it.
    if (image) co_await docker->remove_image(*image);
}

}  // namespace velkari::parts::cc
