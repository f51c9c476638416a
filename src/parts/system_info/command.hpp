// Child processes for device facts and system tools: started with posix_spawnp, waited for,
// output captured. run_command blocks; coroutines use run_command_async.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/asio.hpp"

namespace velkari::parts::system_info {

struct CommandOutput {
    bool exited = false;  // ended normally (not by a signal)
    int status = -1;      // exit status when exited
    std::string out;      // standard output, raw bytes
    std::string err;      // standard error, raw bytes

    bool succeeded() const { return exited && status == 0; }
};

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null and waits for it.
// The child inherits no descriptor of the agent but the three standard ones (a daemon it leaves
// behind, such as wireguard-go, must not keep the agent's sockets open).
// The error is the reason it could not be started, e.g. "could not start uname: No such file or directory".
// With plain_locale the child runs under the C locale (LC_ALL=C), for tools whose output does not
// depend on it: under a configured locale a program like uname spends most of its time loading it.
std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv, bool plain_locale = false);

// run_command on the blocking pool: the awaiting coroutine's worker thread stays free meanwhile.
support::async::awaitable<std::expected<CommandOutput, std::string>> run_command_async(std::vector<std::string> argv);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velkari::parts::system_info
