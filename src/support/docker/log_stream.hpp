// The reader of a container's log stream (GET /containers/{id}/logs). Internal to the engine client.
#pragma once

#include "support/async/asio.hpp"
#include "support/docker/client.hpp"
#include "support/docker/transport.hpp"

namespace velkari::support::docker::detail {

// Starts the background reader of an accepted log answer and gives the consumer's end. The
// connection becomes the stream's; `consumer` is the executor of the consumer's channel waits.
// `multiplexed`: the body is framed (8-byte heads), else it is one raw console stream.
LogStream start_log_stream(boost::asio::any_io_executor consumer, Connection connection, bool multiplexed);

}  // namespace velkari::support::docker::detail
