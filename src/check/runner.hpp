// The device check's runner: a table of checks, each with what it needs of the others, its bound
// and how it runs. Checks whose needs have reported start side by side; one without a report by
// its bound is cut off and left behind; the outcomes come out in the table's order, however the
// checks finish.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check/findings.hpp"
#include "check/report.hpp"
#include "support/async/asio.hpp"

namespace velkari::check {

// A check waits for the report of each check it needs. Where `met` is given, it runs only when
// that says the findings so far allow it; otherwise `unmet` is printed in its place (its check
// name is filled in), and it is not tried.
struct Need {
    std::string check;
    std::function<bool(const Findings&)> met;
    Outcome unmet;
};

struct Check {
    // On the runtime's threads; must copy what it keeps into its own frame (it may be left behind).
    using Async = std::function<support::async::awaitable<Report>(Findings)>;
    // Blocks (file-system queries, child processes): on a thread of its own, left behind if it hangs.
    using Blocking = std::function<Report(Findings)>;

    std::string name;
    std::vector<Need> needs;
    // From its start: a check with no report by then is cut off.
    std::chrono::steady_clock::duration bound;
    std::variant<Async, Blocking> run;
};

struct Results {
    std::vector<Outcome> outcomes;  // one per check, in the table's order
    Findings findings;              // of the checks that reported in time
};

// Runs the table to its end: every check gets an outcome, its own, a stand-in for one its needs
// did not allow, or `missing` when it was cut off or ended with an error. Throws
// std::invalid_argument for a table with two checks of one name, or whose needs name no check
// of it or go round in a circle.
Results run_checks(const std::vector<Check>& table, const boost::asio::any_io_executor& executor);

// The stand-in for a check that has no result: cut off, or ended with an error (a bug).
Outcome missing(const std::string& check, std::string detail);
inline constexpr std::string_view cut_off = "no result in time (it was cut off)";

}  // namespace velkari::check
