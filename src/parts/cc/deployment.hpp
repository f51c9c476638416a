// The deployment advisory handler: turns a "deploy:advise" message into a running program.
#pragma once

#include <boost/json/value.hpp>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"

namespace velkari::parts::cc {

// Reads `data` as a deployment manifest and runs the deployment to its end.
support::async::awaitable<void> handle_deployment_advise_message(boost::json::value data,
                                                                 channel_manager::SharedChannelManager channel_manager,
                                                                 SharedFlag program_logs_fresh);

}  // namespace velkari::parts::cc
