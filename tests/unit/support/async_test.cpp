/*
 * Runs small scenarios against the coroutine helpers: locks, guarded values, tickers, watches,
 * timed receives, offloaded work and supervised tasks. All tests but one hand a coroutine and a
 * thread count to run_on_threads; several threads are used where tasks contend. A scenario spawns
 * side tasks on its own executor and meets them through atomics that it polls with short sleeps.
 * Vectors filled from side tasks or log callbacks sit behind a std::mutex. That something does not
 * happen, such as a ring that must not come, is checked by letting a settling time pass.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "support/async/doorbell.hpp"
#include "support/async/fair_mutex.hpp"
#include "support/async/offload.hpp"
#include "support/async/receive_until.hpp"
#include "support/async/spawn.hpp"
#include "support/async/survive.hpp"
#include "support/async/ticker.hpp"
#include "support/async/watch.hpp"
#include "support/log/log.hpp"
#include "support/run_coroutine.hpp"

using namespace velkari::support::async;
using namespace std::chrono_literals;

namespace {

// The bodies passed here are coroutines, so they check with the EXPECT_ macros: a fatal ASSERT_
// expands to a plain return statement, which a coroutine may not contain.
template <class F>
void run_on_threads(int threads, F make) {
    velkari::testing::run(std::move(make), threads);
}

// The body takes the lock first, lines up 50 waiters behind it, then lets go; each waiter notes
// its index while it holds the lock, so the noted sequence is the order of service.
TEST(FairMutex, ServesWaitersInArrivalOrderAcrossThreads) {
    run_on_threads(4, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        FairMutex mutex;
        std::mutex order_mutex;
        std::vector<int> order;
        auto first = co_await mutex.lock();
        constexpr int waiters = 50;
        // queued paces the spawning loop and finished tells the body when the last waiter has
        // noted its index; both are touched from several threads, hence atomic.
        std::atomic<int> queued{0}, finished{0};
        for (int i = 0; i < waiters; ++i) {
            // Each waiter queues only after the previous one has queued, so arrival order is i.
            while (queued.load() < i) co_await sleep_for(100us);
            asio::co_spawn(
                ex,
                [&, i]() -> awaitable<void> {
                    // The call and its co_await are separate so that the count rises between them.
                    // The spawning loop waits for that count: waiter 3 is spawned once waiters 0,
                    // 1 and 2 have raised it to 3.
                    auto pending = mutex.lock();
                    queued.fetch_add(1);
                    auto g = co_await std::move(pending);
                    {
                        // A lock independent of the one under test, so a FairMutex that let two
                        // tasks in would show as a wrong order and not as a data race. Its scope
                        // closes before the next co_await, because a std::mutex must be unlocked
                        // by the thread that locked it and the coroutine may resume on another.
                        std::lock_guard l(order_mutex);
                        order.push_back(i);
                    }
                    // Suspends with the FairMutex still held, so its release can come from a
                    // different thread than its acquisition.
                    co_await sleep_for(50us);
                    finished.fetch_add(1);
                },
                asio::detached);
        }
        while (queued.load() < waiters) co_await sleep_for(1ms);
        co_await sleep_for(20ms);  // every waiter is suspended in the queue now
        // Starts the chain: waiter 0 gets the lock, and each guard's release lets the next one in.
        first.unlock();
        while (finished.load() < waiters) co_await sleep_for(1ms);
        std::vector<int> expected(waiters);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(order, expected);
    });
}

// Eight tasks add one 2000 times each to a plain long, so the total must be 16000. An exclusion
// failure shows as a smaller total; a lost wake-up leaves a task suspended, and the loop that
// waits for done does not end.
TEST(FairMutex, NoLostWakeUpsUnderContention) {
    run_on_threads(4, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Each task holds its own shared_ptr copy, so the counter lives until the last task's
        // frame is gone.
        auto counter = std::make_shared<Guarded<long>>(0);
        constexpr int tasks = 8, rounds = 2000;
        std::atomic<int> done{0};
        for (int t = 0; t < tasks; ++t) {
            asio::co_spawn(
                ex,
                [&, counter]() -> awaitable<void> {
                    for (int r = 0; r < rounds; ++r) {
                        auto l = co_await counter->lock();
                        long v = *l;
                        // Rounds 0, 64, ... 1984 yield, 32 per task, between the read of v and the
                        // write of v + 1. That is the window in which another task admitted too
                        // early would have its increment overwritten.
                        if (r % 64 == 0) co_await asio::post(ex, use_awaitable);  // yield while holding it
                        *l = v + 1;
                    }
                    done.fetch_add(1);
                },
                asio::detached);
        }
        while (done.load() < tasks) co_await sleep_for(1ms);
        EXPECT_EQ(co_await counter->get(), long(tasks) * rounds);
    });
}

// A waiter is queued behind a held lock and cancelled there; the later release must not hand the
// lock to it.
TEST(FairMutex, CancelledWaiterLeavesTheQueue) {
    run_on_threads(2, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        FairMutex mutex;
        auto held = co_await mutex.lock();
        auto cancelled = spawn_joinable(ex, [&]() -> awaitable<void> { auto g = co_await mutex.lock(); }());
        // Gives the task time to reach the queue, so that the cancellation hits a suspended waiter
        // and not a task that has yet to start.
        co_await sleep_for(10ms);
        cancelled.cancel();
        // Joining before the unlock makes sure the waiter has ended; join reports the cancellation
        // as a failure text.
        auto failure = co_await cancelled.join();
        EXPECT_TRUE(failure.has_value());
        held.unlock();
        auto again = mutex.try_lock();  // free again: the cancelled waiter did not keep it
        EXPECT_TRUE(again.owns_lock());
    });
}

// A runtime that goes away with a lock held and a task waiting for it destroys both tasks; the
// holder's release then finds the waiter gone (and its channel shut down) and hands over nothing.
TEST(FairMutex, ARuntimeDestroyedWithAWaiterQueuedTearsDownCleanly) {
    // Declared outside the block so that the mutex outlives the io_context and can be probed after
    // both tasks are destroyed.
    auto mutex = std::make_shared<FairMutex>();
    {
        asio::io_context io(1);
        asio::co_spawn(
            io,
            [mutex]() -> awaitable<void> {
                auto held = co_await mutex->lock();
                // An hour is far beyond the 50 ms the context runs, so the holder is still
                // suspended here, its guard alive, when the context is destroyed.
                co_await sleep_for(1h);
            },
            asio::detached);
        asio::co_spawn(
            io, [mutex]() -> awaitable<void> { auto waited = co_await mutex->lock(); }, asio::detached);
        // Long enough for both tasks to reach their suspension points; the context then stops
        // running with both frames still in place.
        io.run_for(50ms);
        EXPECT_FALSE(mutex->try_lock().owns_lock());
    }
    // Destroying the context destroyed the suspended frames and ran the holder's guard destructor,
    // which released the lock.
    EXPECT_TRUE(mutex->try_lock().owns_lock());
}

// A watched value rings its watcher when a lock holder leaves it changed, once the lock is
// released (the watcher then reads the new value), and never for reads or unchanged writes.
TEST(Guarded, ChangesRingTheWatcherAfterRelease) {
    // The watcher task records what it reads after each ring, while the body goes through the
    // quiet cases first and then through two real changes.
    run_on_threads(2, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto value = std::make_shared<Guarded<int>>(1);
        auto bell = std::make_shared<Doorbell>();
        co_await value->watch_changes(bell);
        std::atomic<int> rings{0};
        std::vector<int> seen;  // the value the watcher read after each ring
        std::mutex seen_mutex;
        asio::co_spawn(
            ex,
            [&, value, bell]() -> awaitable<void> {
                for (;;) {
                    co_await bell->wait();
                    const int now = co_await value->get();
                    std::lock_guard lock(seen_mutex);
                    seen.push_back(now);
                    // Counted last, after the value is stored, so a ring count of 2 means that two
                    // values are already in seen.
                    rings.fetch_add(1);
                }
            },
            asio::detached);
        // A fresh 20 ms sleep per call: time for a ring to travel to the watcher, or to show that
        // none came.
        auto settle = [] { return sleep_for(20ms); };

        (void)co_await value->get();
        // Equal to the initial value, so this write is not a change.
        co_await value->set(1);
        {
            auto held = co_await value->lock();
            *held = 3;
            *held = 1;  // changed and changed back: nothing to report
        }
        co_await settle();
        EXPECT_EQ(rings.load(), 0) << "reads and unchanged writes";

        co_await value->set(2);
        co_await settle();
        EXPECT_EQ(rings.load(), 1) << "set";

        auto held = co_await value->lock();
        *held = 5;
        co_await settle();
        EXPECT_EQ(rings.load(), 1) << "no ring while the lock is held";
        held.unlock();
        co_await settle();
        EXPECT_EQ(rings.load(), 2) << "ring on release";
        std::lock_guard lock(seen_mutex);
        // The value went from 1 to 2 to 5, and the 5 was read after the release.
        EXPECT_EQ(seen, (std::vector<int>{2, 5}));
    });
}

// A reader that must not wait (the page's /state) sees the value as the last holder left it, while
// another holder keeps the lock and whatever it writes meanwhile.
TEST(Guarded, LastSetIsReadWithoutWaitingForAHolder) {
    run_on_threads(2, []() -> awaitable<void> {
        Guarded<bool> online(false);
        EXPECT_FALSE(online.last_set());
        co_await online.set(true);
        EXPECT_TRUE(online.last_set());
        auto held = co_await online.lock();
        *held = false;
        EXPECT_TRUE(online.last_set()) << "a change is not seen before the holder releases the lock";
        *held = true;
        *held = false;
        // This hold wrote false, true and false again; what counts for last_set() is the value
        // present at the release.
        held.unlock();
        EXPECT_FALSE(online.last_set());
    });
}

TEST(Ticker, FirstTickImmediateAndMissedTicksBurst) {
    run_on_threads(1, []() -> awaitable<void> {
        // A period of 50 ms. With the first tick at 0, the 180 ms sleep below passes the ticks due
        // at 50, 100 and 150 ms, and the next one is due at 200 ms.
        Ticker ticker(co_await asio::this_coro::executor, 50ms);
        auto start = std::chrono::steady_clock::now();
        co_await ticker.tick();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms);
        co_await sleep_for(180ms);  // three ticks fall due meanwhile
        auto burst_start = std::chrono::steady_clock::now();
        // The three overdue ticks are handed out one per call without waiting; they are not merged
        // into one.
        for (int i = 0; i < 3; ++i) co_await ticker.tick();
        EXPECT_LT(std::chrono::steady_clock::now() - burst_start, 20ms);
        auto regular = std::chrono::steady_clock::now();
        co_await ticker.tick();
        // About 20 ms remain until the tick at 200 ms; the bound of 5 ms leaves room for a sleep
        // that overran.
        EXPECT_GT(std::chrono::steady_clock::now() - regular, 5ms);
    });
}

// The count covers the receiver made with the sender and each copy: 1 at first, 4 with the three
// tasks' copies, 1 after they end, 0 once the original is gone.
TEST(Watch, ReceiversSeeTheLatestValueAndAreCounted) {
    run_on_threads(2, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_watch(false);
        EXPECT_EQ(tx.receiver_count(), 1);
        std::atomic<int> woke{0};
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                ex,
                [&, r = rx]() mutable -> awaitable<void> {
                    while (!r.borrow()) co_await r.changed();
                    // Reached once borrow() reads true. The loop looks at the value before it
                    // waits, so a task that starts after the send does not wait for a change that
                    // has already happened.
                    woke.fetch_add(1);
                },
                asio::detached);
        }
        co_await sleep_for(10ms);
        EXPECT_EQ(tx.receiver_count(), 4);
        tx.send(true);
        while (woke.load() < 3) co_await sleep_for(1ms);
        // woke rises before the task's frame, and the receiver in it, is destroyed; this pause
        // covers the gap.
        co_await sleep_for(5ms);
        EXPECT_EQ(tx.receiver_count(), 1);  // the three tasks dropped their receivers
        { auto moved = std::move(rx); }
        // The receiver was moved into a temporary block and died there, and the moved-from rx no
        // longer counts.
        EXPECT_EQ(tx.receiver_count(), 0);
    });
}

TEST(Watch, ChangedReportsTheSenderGoingAway) {
    run_on_threads(1, []() -> awaitable<void> {
        // On the heap so that reset() can destroy the sender at a chosen moment, while the copied
        // receiver lives on.
        auto pair = std::make_unique<std::pair<WatchSender<int>, WatchReceiver<int>>>(make_watch(1));
        auto rx = pair->second;
        pair.reset();
        EXPECT_FALSE(co_await rx.changed());
    });
}

// A deadline that passes takes nothing off the channel; an item or the channel's end comes through.
TEST(ReceiveUntil, GivesTheItemTheEndOrNothingAndLosesNoItemToTheDeadline) {
    run_on_threads(2, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
        // Room for one item in the buffer.
        Channel channel(ex, 1);
        // A function, so that each receive gets a deadline 30 ms from its own start.
        const auto soon = [] { return std::chrono::steady_clock::now() + 30ms; };

        auto nothing = co_await on_own_strand(receive_until<int>(channel, soon()));
        EXPECT_FALSE(nothing.has_value());

        // Sent after the deadline passed: there for the next receive. (In this Boost a cancelled
        // receive leaves a buffered channel refusing try_send until the next receive waits, so the
        // sender waits for it.)
        asio::co_spawn(
            ex,
            [&channel]() -> awaitable<void> {
                const boost::system::error_code ok;
                co_await channel.async_send(ok, 7, use_awaitable);
            },
            asio::detached);
        auto seven = co_await on_own_strand(receive_until<int>(channel, soon()));
        EXPECT_TRUE(seven.has_value());
        if (seven) {
            // The item is a tuple of error code and value; a clear code marks a delivered item.
            EXPECT_FALSE(std::get<0>(*seven));
            EXPECT_EQ(std::get<1>(*seven), 7);
        }

        // An item that arrives while the receive waits.
        asio::steady_timer later(ex, 10ms);
        // Fires after 10 ms, when the receive below is already waiting; its 5 s deadline matters
        // just when the item fails to arrive.
        later.async_wait([&channel](boost::system::error_code) { channel.try_send(boost::system::error_code{}, 8); });
        auto eight = co_await on_own_strand(receive_until<int>(channel, std::chrono::steady_clock::now() + 5s));
        EXPECT_TRUE(eight && std::get<1>(*eight) == 8);

        channel.close();
        auto ended = co_await on_own_strand(receive_until<int>(channel, soon()));
        // The channel's end is a present result with its error code set, which tells it apart from
        // a passed deadline, which is an empty result.
        EXPECT_TRUE(ended.has_value() && std::get<0>(*ended));
    });
}

TEST(Offload, RunsBlockingWorkAndPropagatesExceptions) {
    run_on_threads(1, []() -> awaitable<void> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await offload([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        // With a single runtime thread, an equal id shows that the coroutine resumed on the
        // runtime and did not stay on the worker.
        EXPECT_EQ(std::this_thread::get_id(), caller);
        bool threw = false;
        try {
            // The exception is thrown on the worker and must surface at this co_await with its
            // type and text intact.
            co_await offload([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "disk gone";
        }
        EXPECT_TRUE(threw);
    });
}

TEST(Spawn, EscapingExceptionIsLoggedAndJoinReportsIt) {
    velkari::log::Capture capture;
    run_on_threads(1, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        spawn(
            ex,
            []() -> awaitable<void> {
                // The co_return behind the throw makes the lambda a coroutine. Without it the
                // exception would leave the plain call here, before spawn received a task.
                throw std::runtime_error("bad input");
                co_return;
            }(),
            "probe");
        auto ok = spawn_joinable(ex, []() -> awaitable<void> { co_return; }());
        auto bad = spawn_joinable(ex, []() -> awaitable<void> {
            throw std::runtime_error("x");
            co_return;
        }());
        EXPECT_EQ(co_await ok.join(), std::nullopt);
        EXPECT_EQ(co_await bad.join(), std::optional<std::string>("x"));
        // The probe task has no join, so this gives it time to end and be logged before the
        // runtime finishes.
        co_await sleep_for(5ms);
    });
    EXPECT_TRUE(capture.contains("ERROR: Task probe ended with an error: bad input"));
}

// A cycle that throws is logged under the caller's target with the caller's text, and the next
// cycle waits for the pause; a cycle that ends normally is not followed by a pause.
TEST(Survive, LogsAFailedCycleAndPausesOnlyAfterIt) {
    // The observer is called from whichever thread logs, so the records need a lock.
    std::mutex records_mutex;
    std::vector<std::pair<std::string, std::string>> records;
    const int observer =
        velkari::log::add_observer([&](velkari::log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(records_mutex);
            records.emplace_back(target, message);
        });
    run_on_threads(1, []() -> awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        // A pause after this normal cycle would take 30 s, far over the 10 s checked below.
        co_await survive("velkari::probe", "The probe task failed a cycle", 30s,
                         []() -> awaitable<void> { co_return; }());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        start = std::chrono::steady_clock::now();
        co_await survive("velkari::probe", "The probe task failed a cycle", 100ms, []() -> awaitable<void> {
            throw std::runtime_error("broken");
            co_return;
        }());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    });
    // Removed before the records are read without the lock and before the locals it captures go
    // away.
    velkari::log::remove_observer(observer);
    const std::pair<std::string, std::string> expected{"velkari::probe", "The probe task failed a cycle: broken"};
    // Exactly one record: the cycle that ended normally logged nothing.
    EXPECT_EQ(records, std::vector{expected});
}

}  // namespace
