#include "check/runner.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/async/spawn.hpp"

namespace velkari::check {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A report, or the text of the exception a check ended with.
using Result = std::expected<Report, std::string>;

// Where started checks leave their results, from the runtime's threads and their own. Shared with
// them: a check left behind may still deliver after the run has ended.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::size_t, Result>> results;

    void put(std::size_t index, Result result) {
        {
            std::lock_guard lock(mutex);
            results.emplace_back(index, std::move(result));
        }
        arrived.notify_one();
    }
};

// The table's checks by name; refuses duplicate names, needs of checks not in the table, and needs
// that go round in a circle (such a check would never start).
std::map<std::string, std::size_t> validated(const std::vector<Check>& table) {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!index.emplace(table[i].name, i).second)
            throw std::invalid_argument("check table: two checks named " + table[i].name);
    for (const auto& check : table)
        for (const auto& need : check.needs)
            if (!index.contains(need.check))
                throw std::invalid_argument("check table: " + check.name + " needs " + need.check +
                                            ", which is not in the table");
    std::vector<bool> placed(table.size(), false);
    for (std::size_t round = 0; round < table.size(); ++round)
        for (std::size_t i = 0; i < table.size(); ++i)
            placed[i] = placed[i] ||
                        std::ranges::all_of(table[i].needs, [&](const Need& n) { return placed[index.at(n.check)]; });
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!placed[i]) throw std::invalid_argument("check table: the needs of " + table[i].name + " go round");
    return index;
}

}  // namespace

void record(Findings& findings, Found found) {
    struct Place {
        Findings& f;
        void operator()(std::monostate) const {}
        void operator()(ConfigFindings&& x) const { f.config = std::move(x); }
        void operator()(TlsReport&& x) const { f.tls = std::move(x); }
        void operator()(AuthFindings&& x) const { f.auth = std::move(x); }
        void operator()(EngineFindings&& x) const { f.engine = std::move(x); }
    };
    std::visit(Place{findings}, std::move(found));
}

Outcome missing(const std::string& check, std::string detail) {
    return fail(check, std::move(detail), "run quorvel-check again; if it stays, report it with this line");
}

Results run_checks(const std::vector<Check>& table, const asio::any_io_executor& executor) {
    const auto index = validated(table);
    enum class State { waiting, running, done };
    struct Slot {
        State state = State::waiting;
        Clock::time_point limit{};
        std::optional<Outcome> outcome;
    };
    std::vector<Slot> slots(table.size());
    auto inbox = std::make_shared<Inbox>();
    Results results;

    auto settle = [&slots](std::size_t i, Outcome outcome) {
        slots[i].state = State::done;
        slots[i].outcome = std::move(outcome);
    };
    auto start = [&](std::size_t i) {
        const Check& check = table[i];
        slots[i].state = State::running;
        slots[i].limit = Clock::now() + check.bound;
        // Each check gets its own copy of the findings so far: one left behind reads nothing shared.
        if (const auto* async = std::get_if<Check::Async>(&check.run)) {
            asio::co_spawn(executor, (*async)(results.findings), [inbox, i](std::exception_ptr e, Report report) {
                inbox->put(i, e ? Result(std::unexpected(support::async::describe(e))) : Result(std::move(report)));
            });
        } else {
            std::thread([inbox, i, blocking = std::get<Check::Blocking>(check.run), findings = results.findings] {
                try {
                    inbox->put(i, blocking(findings));
                } catch (...) {
                    inbox->put(i, std::unexpected(support::async::describe(std::current_exception())));
                }
            }).detach();
        }
    };
    // Starts every check whose needs have all reported, or stands in for it when a need's findings
    // do not allow it; a stand-in may settle what another check waits for, so until nothing moves.
    auto start_ready = [&] {
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t i = 0; i < table.size(); ++i) {
                if (slots[i].state != State::waiting) continue;
                const auto& needs = table[i].needs;
                if (!std::ranges::all_of(needs,
                                         [&](const Need& n) { return slots[index.at(n.check)].state == State::done; }))
                    continue;
                moved = true;
                auto unmet =
                    std::ranges::find_if(needs, [&](const Need& n) { return n.met && !n.met(results.findings); });
                if (unmet == needs.end()) {
                    start(i);
                    continue;
                }
                Outcome stand_in = unmet->unmet;
                stand_in.check = table[i].name;
                settle(i, std::move(stand_in));
            }
        }
    };

    for (start_ready(); std::ranges::any_of(slots, [](const Slot& s) { return s.state != State::done; });
         start_ready()) {
        // A table without circles always has a check running here; the first bound to pass wakes.
        std::optional<Clock::time_point> next;
        for (const auto& s : slots)
            if (s.state == State::running) next = std::min(next.value_or(s.limit), s.limit);
        std::vector<std::pair<std::size_t, Result>> arrived;
        {
            std::unique_lock lock(inbox->mutex);
            auto got = [&] { return !inbox->results.empty(); };
            if (next) inbox->arrived.wait_until(lock, *next, got);
            else inbox->arrived.wait(lock, got);
            arrived.swap(inbox->results);
        }
        for (auto& [i, result] : arrived) {
            if (slots[i].state != State::running) continue;  // cut off already: too late to count
            if (!result) {
                settle(i, missing(table[i].name, "ended with an error: " + result.error()));
                continue;
            }
            record(results.findings, std::move(result->found));
            settle(i, std::move(result->outcome));
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].state == State::running && slots[i].limit <= now)
                settle(i, missing(table[i].name, std::string(cut_off)));
    }
    for (auto& s : slots) results.outcomes.push_back(std::move(*s.outcome));
    return results;
}

}  // namespace velkari::check
