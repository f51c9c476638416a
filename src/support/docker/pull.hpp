// The reader of a pull's progress stream (POST /images/create). Internal to the engine client.
#pragma once

#include <chrono>

#include "support/async/asio.hpp"
#include "support/docker/client.hpp"
#include "support/docker/transport.hpp"

namespace velkari::support::docker::detail {

// Reads the progress stream of an accepted pull to its end, keeping nothing but the bytes the
// layers fetched (counted as the agent's data use). An error object in the stream fails the pull,
// and so does a wait of more than `progress_limit` for more of it (a time-out, "no progress for
// 2 minutes"). The connection is the reader's: it is closed when the reader returns.
awaitable<Result<void>> read_pull_progress(Connection connection, std::chrono::steady_clock::duration progress_limit);

}  // namespace velkari::support::docker::detail
