// The agent's start-up routine.
#pragma once

#include "support/async/asio.hpp"

namespace velkari {

// Sets up logging and the shared objects, starts every task and then idles; never returns.
support::async::awaitable<void> async_main();

}  // namespace velkari
