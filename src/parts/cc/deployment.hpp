// The deployment advisory handler: turns a "deploy:advise" message into a running program.
#pragma once

#include <string>

#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// Reads `data` (the JSON text of the advisory's data member) as a deployment manifest and runs the
// deployment to its end.
support::async::awaitable<void> handle_deployment_advise_message(std::string data, Context context);

}  // namespace velkari::parts::cc
