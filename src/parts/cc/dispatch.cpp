/*
 * Parses a message payload once, picks a handler by its type text and awaits that handler, so the
 * caller resumes only after the work is over. Most handlers take the parsed data member, while a
 * deployment takes the member's original text.
 */
#include "parts/cc/dispatch.hpp"

#include "parts/cc/deployment.hpp"
#include "parts/cc/messages.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

support::async::awaitable<void> parse_and_switch_message(std::string payload, Context context) {
    auto parsed = parse_payload(payload);
    if (!parsed) {
        log::error(log::targets::cc, "A malformed message arrived.");
        co_return;
    }
    auto type = message_type(*parsed);
    // A type is found only in a JSON object, so past this check get_object() below cannot meet
    // another kind of value.
    if (!type) co_return;

    // Stays null when the member is absent, which leaves it to the handler to accept or refuse
    // that.
    boost::json::value data;
    if (const auto* member = parsed->get_object().if_contains("data")) data = *member;

    if (*type == "deploy:advise") {
        // The manifest is read from its own text, so that a key given twice is refused.
        std::string data_text(raw_member_text(payload, "data").value_or(""));
        // A missing data member arrives here as empty text.
        co_await handle_deployment_advise_message(std::move(data_text), std::move(context));
    } else if (*type == "request:start-program") {
        co_await handle_start_program_message(std::move(data), std::move(context));
    } else if (*type == "request:stop-program") {
        co_await handle_stop_program_message(std::move(data), std::move(context));
    } else if (*type == "request:remove-program") {
        co_await handle_remove_program_message(std::move(data), std::move(context));
    } else if (*type == "request:program-overview") {
        co_await handle_request_program_overview_message(std::move(context));
    } else if (*type == "wireguard:let-latest-config") {
        co_await handle_request_to_get_latest_wireguard_config();
    } else {
        log::error(log::targets::cc, "A message with an unsupported type arrived.");
    }
}

}  // namespace velkari::parts::cc
