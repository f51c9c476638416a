// quorvel-check: checks the device for the Quorvel Agent and prints one finding per check.
// The table of checks (table.cpp) runs through the runner: side by side where they do not depend
// on each other, each one's network steps bounded, and a check that still has no result a little
// after its bound reported as failed, so the run ends in well under a minute whatever is down.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/checks.hpp"
#include "support/log/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace velkari::check;

constexpr std::string_view usage_text =
    "Usage: quorvel-check [--json]\n"
    "\n"
    "Checks this device for the Quorvel Agent. Run it in the agent's working directory\n"
    "(/opt/quorvel), with the agent's environment (HTTPS_PROXY, NO_PROXY, DOCKER_HOST). It prints one\n"
    "line per check: ok, warn or fail, the check's name, what it found and, where something is to be\n"
    "done, what. It changes nothing on the device.\n"
    "\n"
    "  --json      the findings as a JSON array of objects with check, status, detail and hint\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 when no check failed, 1 when one did, 2 for a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
    bool json_output = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            json_output = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << usage_text;
            return 0;
        } else {
            std::cerr << "quorvel-check: unknown argument '" << arg << "'\n\n" << usage_text;
            return 2;
        }
    }
    // The support code's own records are not findings: only errors reach standard error.
    velkari::log::init(velkari::log::Level::error);

    const Settings settings;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
    const Results results = run_checks(device_checks(settings), io.get_executor());
    const Redactor redactor = secrets_of(results.findings);

    const std::string text =
        json_output ? render_json(results.outcomes, redactor) : render_text(results.outcomes, redactor);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // Threads of a check that was cut off may still wait on the network: end without joining them.
    std::_Exit(exit_status(results.outcomes));
}
