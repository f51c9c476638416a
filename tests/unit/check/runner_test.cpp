// The device check's runner: a check starts once the checks it needs have reported, and is not
// tried when their findings do not allow it; a check without a report by its bound, or one that
// ends with an error, gets the stand-in finding; the outcomes come in the table's order however the
// checks finish. And the secrets of a run, blanked in what is printed.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check/checks.hpp"
#include "check/runner.hpp"

using namespace velkari::check;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Long enough never to be reached while a test passes: only the checks meant to be cut off are.
constexpr std::chrono::steady_clock::duration ample = 60s;
constexpr std::chrono::steady_clock::duration short_bound = 50ms;

// Two threads, like the program's runtime. Checks still waiting when it ends are dropped with it.
class Runtime {
public:
    Runtime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

awaitable<Report> report_now(Report report) { co_return report; }

Check::Async answering(Outcome outcome, Found found = {}) {
    return [outcome, found](Findings) { return report_now(Report{outcome, found}); };
}

awaitable<Report> never_report() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Report{ok("never", "woke up"), {}};
}

awaitable<Report> throw_now() {
    throw std::runtime_error("boom");
    co_return Report{};
}

EngineFindings engine(bool answered) {
    EngineFindings f;
    f.answered = answered;
    f.host = "unix:///run/engine.sock";
    return f;
}

bool engine_answered(const Findings& f) { return f.engine && f.engine->answered; }

std::vector<std::string> names(const std::vector<Outcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& o : outcomes) out.push_back(o.check);
    return out;
}

TEST(CheckRunner, OutcomesComeInTableOrderWhateverOrderTheChecksFinishIn) {
    // Each check lets the one before it in the table finish: they end last to first.
    std::promise<void> second_may_end, first_may_end;
    std::mutex mutex;
    std::vector<std::string> ended;
    auto end = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        ended.push_back(name);
    };
    std::vector<Check> table;
    table.push_back({"first", {}, ample, Check::Blocking([&, gate = first_may_end.get_future().share()](Findings) {
                         gate.wait();
                         end("first");
                         return Report{ok("first", "one"), {}};
                     })});
    table.push_back({"second", {}, ample, Check::Blocking([&, gate = second_may_end.get_future().share()](Findings) {
                         gate.wait();
                         end("second");
                         first_may_end.set_value();
                         return Report{warn("second", "two", "do two"), {}};
                     })});
    table.push_back({"third", {}, ample, Check::Async([&](Findings) {
                         end("third");
                         second_may_end.set_value();
                         return report_now(Report{fail("third", "three", "do three"), {}});
                     })});
    Runtime runtime;
    const Results results = run_checks(table, runtime.executor());
    EXPECT_EQ(ended, (std::vector<std::string>{"third", "second", "first"}));
    ASSERT_EQ(names(results.outcomes), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(results.outcomes[0].detail, "one");
    EXPECT_EQ(results.outcomes[1].status, Status::warn);
    EXPECT_EQ(results.outcomes[2].hint, "do three");
}

TEST(CheckRunner, NeedsDecideWhenACheckRunsWhatItSeesAndWhetherItIsTried) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the engine answered" : "no engine answered");
        std::atomic<bool> gated_ran = false;
        std::vector<Check> table;
        // Before the check it needs in the table, as the clock is: it waits for it all the same.
        table.push_back({"sees-engine", {{"engine", nullptr, {}}}, ample, Check::Async([](Findings f) {
                             const std::string seen = !f.engine            ? "no engine finding"
                                                      : f.engine->answered ? "an engine that answered"
                                                                           : "an engine that did not answer";
                             return report_now(Report{ok("sees-engine", seen), {}});
                         })});
        table.push_back({"engine", {}, ample, answering(ok("engine", "asked"), engine(answered))});
        table.push_back({"gated",
                         {{"engine", engine_answered, warn({}, "not checked: no engine answers", "see engine")}},
                         ample,
                         Check::Blocking([&gated_ran](Findings f) {
                             gated_ran = true;
                             return Report{ok("gated", "ran with " + f.engine->host), {}};
                         })});
        // A stand-in settles its check too: what waits for it goes on.
        table.push_back({"after-gated", {{"gated", nullptr, {}}}, ample, answering(ok("after-gated", "ran"))});
        Runtime runtime;
        const Results results = run_checks(table, runtime.executor());
        ASSERT_EQ(names(results.outcomes), (std::vector<std::string>{"sees-engine", "engine", "gated", "after-gated"}));
        EXPECT_EQ(results.outcomes[0].detail, answered ? "an engine that answered" : "an engine that did not answer");
        ASSERT_TRUE(results.findings.engine);
        EXPECT_EQ(results.findings.engine->answered, answered);
        EXPECT_EQ(gated_ran, answered);
        if (answered) {
            EXPECT_EQ(results.outcomes[2].status, Status::ok);
            EXPECT_EQ(results.outcomes[2].detail, "ran with unix:///run/engine.sock");
        } else {
            EXPECT_EQ(results.outcomes[2].status, Status::warn);
            EXPECT_EQ(results.outcomes[2].detail, "not checked: no engine answers");
            EXPECT_EQ(results.outcomes[2].hint, "see engine");
        }
        EXPECT_EQ(results.outcomes[3].detail, "ran");
    }
}

TEST(CheckRunner, ACheckWithoutAReportByItsBoundIsCutOffAndOneThatThrowsIsReported) {
    const std::string again = "run quorvel-check again; if it stays, report it with this line";
    std::promise<void> release;
    std::atomic<bool> gated_ran = false;
    std::vector<Check> table;
    table.push_back({"hangs", {}, short_bound, Check::Async([](Findings) { return never_report(); })});
    table.push_back({"blocks", {}, short_bound, Check::Blocking([gate = release.get_future().share()](Findings) {
                         gate.wait();
                         return Report{ok("blocks", "late"), engine(true)};
                     })});
    table.push_back({"throws", {}, ample, Check::Async([](Findings) { return throw_now(); })});
    table.push_back(
        {"throws-blocking", {}, ample, Check::Blocking([](Findings) -> Report { throw std::runtime_error("bang"); })});
    // What the cut-off check would have found never arrives: a check that needs it is not tried.
    table.push_back({"gated",
                     {{"blocks", engine_answered, warn({}, "not checked: no engine answers", "see engine")}},
                     ample,
                     Check::Blocking([&gated_ran](Findings) {
                         gated_ran = true;
                         return Report{ok("gated", "ran"), {}};
                     })});
    Runtime runtime;
    const Results results = run_checks(table, runtime.executor());
    release.set_value();
    ASSERT_EQ(names(results.outcomes),
              (std::vector<std::string>{"hangs", "blocks", "throws", "throws-blocking", "gated"}));
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(results.outcomes[i].status, Status::fail);
        EXPECT_EQ(results.outcomes[i].detail, "no result in time (it was cut off)");
        EXPECT_EQ(results.outcomes[i].hint, again);
    }
    EXPECT_EQ(results.outcomes[2].status, Status::fail);
    EXPECT_EQ(results.outcomes[2].detail, "ended with an error: boom");
    EXPECT_EQ(results.outcomes[2].hint, again);
    EXPECT_EQ(results.outcomes[3].detail, "ended with an error: bang");
    EXPECT_EQ(results.outcomes[4].detail, "not checked: no engine answers");
    EXPECT_FALSE(gated_ran);
    EXPECT_FALSE(results.findings.engine);
}

TEST(CheckRunner, TablesThatCannotRunAreRefused) {
    const std::vector<std::vector<Check>> tables = {
        {{"a", {}, ample, answering(ok("a", ""))}, {"a", {}, ample, answering(ok("a", ""))}},
        {{"a", {{"b", nullptr, {}}}, ample, answering(ok("a", ""))}},
        {{"a", {{"b", nullptr, {}}}, ample, answering(ok("a", ""))},
         {"b", {{"a", nullptr, {}}}, ample, answering(ok("b", ""))}},
    };
    Runtime runtime;
    for (const auto& table : tables) EXPECT_THROW(run_checks(table, runtime.executor()), std::invalid_argument);
}

TEST(CheckRunner, TheDeviceChecksAreThoseOfThePrintedOrder) {
    const auto table = device_checks(Settings{});
    std::vector<std::string> listed;
    for (const auto& c : table) listed.push_back(c.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"configuration", "data-use", "name-lookup", "proxy", "clock",
                                                "cloud-tls", "authentication", "command-link", "engine", "program-logs",
                                                "storage", "cloud-link", "agent"}));
}

TEST(CheckSecrets, TheAgentSecretTheLinkTokenAndProxyCredentialsAreBlanked) {
    ::setenv("https_proxy", "http://us%65r:p%40ss@proxy.example:3128", 1);
    ::setenv("http_proxy", "http://plain:w0rd-pl41n@proxy.example:3128", 1);
    Findings findings;
    findings.config.emplace();
    findings.config->secret = "agent-s3cret";
    findings.auth.emplace();
    findings.auth->creds = velkari::parts::api::ApiSocketCreds{"persistent/agent-1", "link-t0ken"};
    const Redactor redactor = secrets_of(findings);
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    EXPECT_EQ(redactor.apply(
                  "agent-s3cret link-t0ken us%65r:p%40ss user:p@ss p%40ss p@ss w0rd-pl41n persistent/agent-1"),
              "*** *** *** *** *** *** *** persistent/agent-1");
}

}  // namespace
