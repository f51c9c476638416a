// The shared objects of the running agent, which the orchestrator's tasks receive together.
#pragma once

#include <expected>
#include <functional>

#include "channel_manager/manager.hpp"
#include "parts/state/state.hpp"
#include "support/docker/client.hpp"

namespace velkari::parts::cc {

using state::ConnectionMode;
using state::SharedFlag;
using state::SharedMode;

// Opens a client of the local container engine for one operation (no I/O until it is used).
using EngineFactory = std::function<std::expected<support::docker::Client, support::docker::Error>()>;

// Copies share the objects. The lock order is the mode, then the link, then `program_logs_fresh`
// or the channel manager.
struct Context {
    SharedMode mode;
    SharedFlag program_logs_fresh;
    channel_manager::SharedChannelManager channel_manager;
    EngineFactory open_engine;
};

}  // namespace velkari::parts::cc
