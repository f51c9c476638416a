// Error codes with their fixed texts, and the fatal-error path.
#pragma once

#include <string>
#include <string_view>

namespace velkari::parts::errors {

enum class ErrorCode {
    UnknownAuthError = 2,
    OsNotCompatible = 4,
    OsNotDetected = 5,
    MachineIdFailed = 6,
    ConfigMalformed = 7,
    ConfigMissingAgentId = 8,
    ConfigMissingAgentSecret = 9,
    LocalStateNotify = 11,
    WireguardDown = 12,
    WireguardUp = 13,
    InterfaceCheck = 14,
    WireguardConfigRequest = 15,
};

// "QRV-E100nn".
std::string code_of(ErrorCode code);
// The display form: the fixed text only.
std::string_view text_of(ErrorCode code);
// "{code} - {text}".
std::string coded(ErrorCode code);

// Logs "Error: " + message at error level and ends the process with status 1, from any thread.
[[noreturn]] void fatal_error(std::string_view message);

// Start-up could not build the runtime or the container-engine client: writes `diagnostic` to
// standard error (the logger may not be set up yet) and ends the process with status 101.
[[noreturn]] void startup_failure(std::string_view diagnostic);

}  // namespace velkari::parts::errors
