#include <gtest/gtest.h>

#include <cmath>
#include <memory>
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
    loop.addTimer(-1, [&] { ran.push_back("negative"); });
    loop.addTimer(std::nan(""), [&] { ran.push_back("nan"); });
    auto cancelled = std::make_shared<int>(0);
    RunLoop::TimerId id = loop.addTimer(0.005, [&ran, cancelled] { ran.push_back("cancelled"); });

    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "nan"}));
    EXPECT_TRUE(loop.cancelTimer(id));
    EXPECT_EQ(cancelled.use_count(), 1) << "a cancelled timer releases its block at once";
    EXPECT_FALSE(loop.cancelTimer(id));

    clock.advance(0.015);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "nan", "10ms", "10ms second"}));
    clock.advance(0.01);
    loop.runUntilIdle();
    EXPECT_EQ(ran.back(), "20ms");
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(RunLoop, ZeroDelayTimerArmedInATurnWaitsForTheNext) {
    ManualClock clock;
    RunLoop loop(&clock);
    int fired = 0;
    bool postedTimerFired = false;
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
    EXPECT_EQ(loop.pendingBlocks(), 1u);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace bw
