/*
 * Turns an error code into its printable forms and ends the process when work cannot go on. coded
 * joins the number from code_of with the sentence from text_of; callers with a detail to add
 * combine the two themselves and hand the result to fatal_error. Both ending functions flush the
 * logger before they leave through std::_Exit, which runs no destructors and no atexit handlers.
 */
#include "parts/errors/errors.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "support/log/log.hpp"

namespace velkari::parts::errors {

// The number is padded to two digits: UnknownAuthError is 2 and gives QRV-E10002, WireguardUp is
// 13 and gives QRV-E10013.
std::string code_of(ErrorCode code) { return fmt::format("QRV-E100{:02}", static_cast<int>(code)); }

std::string_view text_of(ErrorCode code) {
    switch (code) {
        case ErrorCode::UnknownAuthError: return "Unhandled/unknown authentication error.";
        case ErrorCode::OsNotCompatible:
            return "The operating system is compatible to run the binary but not compatible to proceed with Quorvel.";
        case ErrorCode::OsNotDetected: return "Could not detect the operating system.";
        case ErrorCode::MachineIdFailed: return "Could not compute the machine fingerprint due to WMI or otherwise.";
        case ErrorCode::ConfigMalformed: return "The configuration YAML file is malformed or missing.";
        case ErrorCode::ConfigMissingAgentId: return "The configuration YAML file is missing the agent ID key.";
        case ErrorCode::ConfigMissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
        case ErrorCode::LocalStateNotify: return "Cannot notify the server of the local system state.";
        case ErrorCode::WireguardDown: return "Could not bring down the Wireguard interface.";
        case ErrorCode::WireguardUp: return "Could not bring up the Wireguard interface.";
        case ErrorCode::InterfaceCheck: return "Could not check if the interface in question existed.";
        case ErrorCode::WireguardConfigRequest:
            return "Could not make successful API request to get latest Wireguard config.";
    }
    // Reached only by a value that is no named enumerator, since the switch covers each of them.
    return "";
}

std::string coded(ErrorCode code) { return fmt::format("{} - {}", code_of(code), text_of(code)); }

void fatal_error(std::string_view message) {
    log::write(log::Level::error, log::targets::errors, fmt::format("Error: {}", message));
    log::flush();
    std::_Exit(1);
}

void startup_failure(std::string_view diagnostic) {
    // A string_view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(diagnostic.size()), diagnostic.data());
    std::fflush(stderr);
    log::flush();
    std::_Exit(101);
}

}  // namespace velkari::parts::errors
