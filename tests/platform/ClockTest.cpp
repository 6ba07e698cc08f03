/*
 * Checks the system clocks against real time and the replaceable current clock against a manual
 * one. The free functions read whichever clock is current, and a scope guard installs one and puts
 * back what it replaced.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"

namespace bw {

TEST(Clock, SystemClocksMoveForwardInSeconds) {
    const Clock& c = Clock::system();
    double media = c.mediaTime();
    double uptime = c.systemUptime();
    double cpu = c.threadCPUTime();
    // Burn a little CPU so the thread clock must move.
    volatile double sink = 0;
    // The volatile sink keeps the compiler from dropping the loop.
    for (int i = 0; i < 2'000'000; ++i) sink = sink + i;
    EXPECT_GT(media, 0);
    EXPECT_GE(c.mediaTime(), media);
    EXPECT_GE(c.systemUptime(), uptime);
    EXPECT_GT(c.threadCPUTime(), cpu);
    // Seconds, not nanoseconds: CLOCK_MONOTONIC of a running machine is far below a century.
    EXPECT_LT(media, 100.0 * 365 * 86400);
}

TEST(Clock, ThreadCPUTimeIsPerThread) {
    volatile double sink = 0;
    for (int i = 0; i < 5'000'000; ++i) sink = sink + i;
    double mine = Clock::system().threadCPUTime();
    double fresh = 0;
    // A new thread has used almost no CPU time. The join makes its write to `fresh` visible before
    // the comparison.
    std::thread([&] { fresh = Clock::system().threadCPUTime(); }).join();
    EXPECT_LT(fresh, mine);
}

TEST(Clock, ManualClockInstalledForTheScopeOnly) {
    ManualClock manual(50.0, 2.0);
    {
        ScopedClock guard(manual);
        EXPECT_EQ(mediaTime(), 50.0);
        EXPECT_EQ(systemUptime(), 50.0);
        EXPECT_EQ(threadCPUTime(), 2.0);
        manual.advance(0.25);
        manual.advanceThreadCPUTime(0.5);
        EXPECT_EQ(mediaTime(), 50.25);
        EXPECT_EQ(threadCPUTime(), 2.5);
        // Declared before its guard, so that it outlives its installation.
        ManualClock inner(7.0);
        {
            ScopedClock nested(inner);
            EXPECT_EQ(mediaTime(), 7.0);
        }
        EXPECT_EQ(mediaTime(), 50.25);
    }
    EXPECT_EQ(&Clock::current(), &Clock::system());
}

}  // namespace bw
