// Routes one message payload to the handler of its type.
#pragma once

#include <string>

#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// Parses the payload text, calls the handler of its `type` with a copy of its `data`
// (null when absent) and returns when the handler has returned. Every outcome is logged.
support::async::awaitable<void> parse_and_switch_message(std::string payload, Context context);

}  // namespace velkari::parts::cc
