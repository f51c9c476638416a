// The program-control handlers: start, stop and remove a deployed program's container.
#pragma once

#include <boost/json/value.hpp>

#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// Each reads `data` (a copy of the payload's `data`) and returns when its work is done.
support::async::awaitable<void> handle_start_program_message(boost::json::value data, Context context);
support::async::awaitable<void> handle_stop_program_message(boost::json::value data, Context context);
support::async::awaitable<void> handle_remove_program_message(boost::json::value data, Context context);

}  // namespace velkari::parts::cc
