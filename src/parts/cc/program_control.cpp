#include "parts/cc/program_control.hpp"

#include "parts/cc/messages.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

// The container operations join these handlers with the container-engine client; until
// then a handler reads its request and reports what it would act on.

support::async::awaitable<void> handle_start_program_message(boost::json::value data, SharedFlag) {
    auto message = StartProgramMessage::from_data(data);
    if (!message) {
        log::error(program_control_target, "Got an advisory to start a program but could not deserialize the request.");
        co_return;
    }
    log::info(program_control_target, "Attempting to start program '{}'.", message->program_id);
}

support::async::awaitable<void> handle_stop_program_message(boost::json::value data, SharedFlag) {
    auto message = StopProgramMessage::from_data(data);
    if (!message) {
        log::error(program_control_target, "Got an advisory to stop a program but could not deserialize the request.");
        co_return;
    }
    log::info(program_control_target, "Attempting to stop program '{}'.", message->program_id);
}

support::async::awaitable<void> handle_remove_program_message(boost::json::value data, SharedFlag) {
    auto message = StopProgramMessage::from_data(data);
    if (!message) {
        log::error(program_control_target,
                   "Got an advisory to remove a docker program but could not deserialize the request.");
        co_return;
    }
}

}  // namespace velkari::parts::cc
