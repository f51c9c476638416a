// Shared objects of the command-and-control subsystem.
#pragma once

#include <memory>

#include "support/async/fair_mutex.hpp"

namespace velkari::parts::cc {

enum class ConnectionMode { Online, Autonomous };

using SharedMode = std::shared_ptr<support::async::Guarded<ConnectionMode>>;
using SharedFlag = std::shared_ptr<support::async::Guarded<bool>>;

inline constexpr const char* cc_target = "velkari::parts::cc";
inline constexpr const char* cc_handler_target = "velkari::parts::cc::cc_handler";

}  // namespace velkari::parts::cc
