#include "parts/cc/deployment.hpp"

#include "support/log/log.hpp"

namespace velkari::parts::cc {

// The manifest reader and the pipeline join here; until they do, only the shape of `data`
// is checked (a manifest is always a JSON object).
support::async::awaitable<void> handle_deployment_advise_message(boost::json::value data,
                                                                 channel_manager::SharedChannelManager,
                                                                 SharedFlag) {
    if (!data.is_object()) {
        log::error(cc_target, "Got an advisory to start deployment but could not deserialize the request.");
    }
    co_return;
}

}  // namespace velkari::parts::cc
