/*
 * Checks the order in which a run loop does its work, how a run ends, and how an owner's idle wait
 * takes part. Most tests drive the loop by hand on the test's thread, with a manual clock where
 * deadlines matter, so nothing depends on real delays. The others run it on a second thread, and
 * read what the blocks recorded only after joining that thread.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace bw {

TEST(RunLoop, BlocksRunInOrderAndLatePostsWaitATurn) {
    RunLoop loop;
    std::vector<std::string> ran;
    loop.post([&] {
        ran.push_back("a");
        EXPECT_TRUE(loop.isCurrent());
        // Posted while the turn is running, so it is left for the next one; otherwise a block that
        // posts itself again could keep a turn from ending.
        loop.post([&] { ran.push_back("c"); });
    });
    loop.post([&] { ran.push_back("b"); });
    EXPECT_FALSE(loop.isCurrent());
    EXPECT_TRUE(loop.runTurn());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(loop.runTurn());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(loop.runTurn());
}

TEST(RunLoop, TimersFireByDeadlineOnTheInjectedClock) {
    ManualClock clock;
    RunLoop loop(&clock);
    std::vector<std::string> ran;
    loop.addTimer(0.02, [&] { ran.push_back("20ms"); });
    loop.addTimer(0.01, [&] { ran.push_back("10ms"); });
    loop.addTimer(0.01, [&] { ran.push_back("10ms second"); });
    // Negative and NaN delays count as due at once, in the order they were added.
    loop.addTimer(-1, [&] { ran.push_back("negative"); });
    loop.addTimer(std::nan(""), [&] { ran.push_back("nan"); });
    auto cancelled = std::make_shared<int>(0);
    // The block holds a second reference to the counter, so a use count of 1 after cancelling
    // proves the block is gone.
    RunLoop::TimerId id = loop.addTimer(0.005, [&ran, cancelled] { ran.push_back("cancelled"); });

    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "nan"}));
    EXPECT_TRUE(loop.cancelTimer(id));
    EXPECT_EQ(cancelled.use_count(), 1) << "a cancelled timer releases its block at once";
    EXPECT_FALSE(loop.cancelTimer(id));

    // 15 ms is past both 10 ms timers, which fire in the order added, but short of the 20 ms one;
    // the next step reaches 25 ms.
    clock.advance(0.015);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "nan", "10ms", "10ms second"}));
    clock.advance(0.01);
    loop.runUntilIdle();
    EXPECT_EQ(ran.back(), "20ms");
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

// A timer armed after its deadline (its thread was busy) still runs in deadline order.
TEST(RunLoop, TimersArmedPastTheirDeadlineKeepTheirOrder) {
    ManualClock clock;
    RunLoop loop(&clock);
    std::vector<std::string> ran;
    loop.addTimerAt(clock.mediaTime() - 1, [&] { ran.push_back("1 s ago"); });
    loop.addTimerAt(clock.mediaTime() - 2, [&] { ran.push_back("2 s ago"); });
    // A NaN deadline is taken as the present, so it ties with the zero delay added after it and
    // runs first.
    loop.addTimerAt(std::nan(""), [&] { ran.push_back("nan"); });
    loop.addTimer(0, [&] { ran.push_back("now"); });
    loop.addTimerAt(clock.mediaTime() + 1, [&] { ran.push_back("1 s ahead"); });
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"2 s ago", "1 s ago", "nan", "now"}));
}

TEST(RunLoop, ZeroDelayTimerArmedInATurnWaitsForTheNext) {
    ManualClock clock;
    RunLoop loop(&clock);
    int fired = 0;
    bool postedTimerFired = false;
    // The lambda refers to `rearm` itself, which must therefore live as long as a timer may still
    // call it.
    std::function<void()> rearm = [&] {
        if (++fired < 3) loop.addTimer(0, rearm);
    };
    loop.addTimer(0, rearm);
    loop.post([&] { loop.addTimer(0, [&] { postedTimerFired = true; }); });
    EXPECT_TRUE(loop.runTurn());
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(postedTimerFired);
    EXPECT_TRUE(loop.runTurn());
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(postedTimerFired);
    EXPECT_TRUE(loop.runTurn());
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(loop.runTurn());
}

TEST(RunLoop, RunUntilStopWithWorkFromOtherThreads) {
    RunLoop loop;
    std::vector<int> ran;
    // The run may start before or after the posts. As `stop` is called from a timer of this same
    // run, it cannot come too early and be lost.
    std::thread runner([&] { loop.run(); });
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) loop.post([&ran, i] { ran.push_back(i); });
        // A real-time timer ends the run, after every block above.
        loop.addTimer(0.002, [&] { loop.stop(); });
    });
    poster.join();
    runner.join();
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST(RunLoop, StopKeepsTheRestQueuedAndOnlyEndsAnActiveRun) {
    RunLoop loop;
    // Nor is the stop remembered: the run further down still does its blocks.
    loop.stop();  // no active run: nothing to end
    std::vector<int> ran;
    loop.post([&] { ran.push_back(1); });
    loop.post([&] {
        ran.push_back(2);
        loop.stop();
    });
    loop.post([&] { ran.push_back(3); });
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // The run ended after the block that stopped it; the third stays queued for whoever drives the
    // loop next.
    EXPECT_EQ(loop.pendingBlocks(), 1u);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// An owner's idle wait that waits on the wake descriptor alone, for as long as it is let, and
// records each entry.
class RecordingIdleWait {
public:
    // The function keeps a pointer to this object, which must outlive the run that uses it.
    // Answering true means the wait was handled; with `onEntry` it returns at once instead of
    // polling.
    RunLoop::IdleWait function(std::function<void()> onEntry = nullptr) {
        return [this, onEntry](double maxWait, int wakeFd) {
            {
                // Held only while recording, not during the poll, so that the test thread can read
                // the entry while the loop is idle.
                std::lock_guard lock(mutex_);
                maxWaits_.push_back(maxWait);
                entered_.notify_all();
            }
            if (onEntry) {
                onEntry();
                return true;
            }
            pollfd wake{wakeFd, POLLIN, 0};
            // Whole seconds and the rest in nanoseconds: 59.5 becomes 59 and 500,000,000.
            const timespec timeout{time_t(maxWait), long((maxWait - std::floor(maxWait)) * 1e9)};
            ::ppoll(&wake, 1, &timeout, nullptr);
            return true;
        };
    }
    // Waits until the run has entered the idle wait `n` times; answers the longest wait it was let.
    double waitForEntry(size_t n) {
        std::unique_lock lock(mutex_);
        // The test is on the recorded count, so an entry made before this call is not missed.
        entered_.wait(lock, [&] { return maxWaits_.size() >= n; });
        return maxWaits_[n - 1];
    }

private:
    std::mutex mutex_;
    std::condition_variable entered_;
    std::vector<double> maxWaits_;
};

// Work arriving from another thread ends the idle wait; the run then does it and waits idle again.
TEST(RunLoop, IdleWaitEndsWhenWorkArrives) {
    struct Case {
        const char* name;
        std::function<void(RunLoop&, bool& ran)> arrive;
    };
    const Case cases[] = {
        {"post", [](RunLoop& loop, bool& ran) { loop.post([&ran] { ran = true; }); }},
        {"timer", [](RunLoop& loop, bool& ran) { loop.addTimer(0, [&ran] { ran = true; }); }},
        {"wake", [](RunLoop& loop, bool& ran) {
             // A wake brings no block to run, so the flag is set here and the second idle entry is
             // the real proof.
             ran = true;
             loop.wake();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLoop loop;
        RecordingIdleWait idle;
        loop.setIdleWait(idle.function());
        // A far timer bounds the wait the run lets its idle wait have.
        loop.addTimer(60, [] {});
        bool ran = false;
        std::thread runner([&] { loop.run(); });
        // Starting the thread takes a moment, so the wait allowed is a little under the timer's 60
        // seconds.
        const double firstWait = idle.waitForEntry(1);
        EXPECT_GT(firstWait, 59);
        EXPECT_LE(firstWait, 60);
        c.arrive(loop, ran);
        // A second entry shows that the run woke, went round and found itself idle again; stopping
        // earlier could end it before the work was done.
        idle.waitForEntry(2);
        loop.stop();  // ends the idle wait as well
        runner.join();
        EXPECT_TRUE(ran);
    }
}

// An idle wait that posts what it found returns at once; a declined wait leaves the usual one.
TEST(RunLoop, IdleWaitPostsOrDeclines) {
    RunLoop loop;
    RecordingIdleWait idle;
    std::vector<int> ran;
    int entries = 0;
    // The first entry posts a block, which the run must do before it idles again. The second swaps
    // in a wait that declines, and from there the loop must still notice posts from other threads.
    loop.setIdleWait(idle.function([&] {
        if (++entries == 1) loop.post([&] { ran.push_back(1); });
        if (entries == 2) loop.setIdleWait([](double, int) { return false; });
    }));
    std::thread runner([&] { loop.run(); });
    // The second entry comes after block 1 has run, so the numbers posted from here are sure to
    // follow it.
    idle.waitForEntry(2);
    for (int i = 2; i <= 50; ++i) loop.post([&ran, i] { ran.push_back(i); });
    // Queued behind the others, so all of them run before the stop.
    loop.post([&] { loop.stop(); });
    runner.join();
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[size_t(i)], i + 1);
}

}  // namespace bw
