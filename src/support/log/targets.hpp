// Every log target of the agent, in one table. A target is the module path of the code that writes
// the record, so a log line leads to its code; the logger drops the records of the HTTP and engine
// clients by it. Some modules write under a neighbour's target, as noted: operators' filters rely on
// those names.
#pragma once

#include <string_view>

namespace velkari::log::targets {

inline constexpr std::string_view agent = "velkari";
inline constexpr std::string_view async = "velkari::support::async";
inline constexpr std::string_view http = "velkari::support::http";
inline constexpr std::string_view docker = "velkari::support::docker";
inline constexpr std::string_view net = "velkari::support::net";
inline constexpr std::string_view net_usage = "velkari::support::net::usage";
inline constexpr std::string_view notify = "velkari::support::notify";
inline constexpr std::string_view errors = "velkari::parts::errors";
inline constexpr std::string_view api = "velkari::parts::api";
inline constexpr std::string_view add_build_log = "velkari::parts::api::add_build_log";
// The orchestrator's start-up, dispatch and the deployment advisory.
inline constexpr std::string_view cc = "velkari::parts::cc";
// The message-queue link, and the orchestrator's long-running tasks with it.
inline constexpr std::string_view cc_handler = "velkari::parts::cc::cc_handler";
inline constexpr std::string_view program_control = "velkari::parts::cc::program_control";
inline constexpr std::string_view program_state = "velkari::parts::cc::program_state";
inline constexpr std::string_view wireguard = "velkari::parts::cc::wireguard";
// Log shipping, and the log-position store beneath it.
inline constexpr std::string_view program_logs = "velkari::parts::cc::program_logs";
inline constexpr std::string_view deploy = "velkari::parts::deploy";
inline constexpr std::string_view channel_api = "velkari::channel_manager::api";
inline constexpr std::string_view channel_manager = "velkari::channel_manager::manager";
inline constexpr std::string_view web_server = "velkari::web_server";

}  // namespace velkari::log::targets
