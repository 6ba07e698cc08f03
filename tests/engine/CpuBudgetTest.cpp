/*
 * Pins the arithmetic of a CPU allowance over a sliding window, with times passed in as plain
 * numbers so that no result depends on a real clock. Recorded time fills the current bucket up to
 * the quota, and the rest becomes debt that moves into a later bucket with room. Reading the usage
 * also makes that move, so the order of calls matters here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "WidgetSandbox/engine/CpuBudget.h"

using bw::CpuBudget;
using bw::CpuDecision;

namespace {
// In ms: 500 is the limit a run decision carries, 300 the quota per window, 1000 the window.
CpuBudget standard() { return CpuBudget(500, 300, 1000, 0); }
}  // namespace

TEST(CpuBudget, WorkedExampleStepByStep) {
    CpuBudget b = standard();
    EXPECT_EQ(b.bucketMs, 100);
    b.record("timer", 450, 1000);
    EXPECT_EQ(b.ms[0], 300);  // bucket 10 lives in slot 0
    EXPECT_EQ(b.debtMs, 150);
    EXPECT_EQ(b.used(1050), 450);
    // Bucket 10 stays in the ten-bucket window through bucket 19, so the wait ends where bucket 20
    // begins, at 2000.
    EXPECT_EQ(b.decide("timer", 1050), CpuDecision::defer_(2000));
    EXPECT_EQ(b.throttledSince, 1050);
    EXPECT_EQ(b.decide("event", 1050), CpuDecision::run(500));
    // Buckets 11-19 have no room while bucket 10 is in their window; bucket 20 takes the debt.
    EXPECT_EQ(b.used(2000), 150);
    EXPECT_EQ(b.debtMs, 0);
    EXPECT_EQ(b.decide("timer", 2000), CpuDecision::run(500));
}

TEST(CpuBudget, DebtNeverExceedsOneQuota) {
    CpuBudget b = standard();
    b.record("timer", 2000, 0);
    // 300 of the 2000 ms fill the bucket; the other 1700 are cut to 300 of debt.
    EXPECT_EQ(b.debtMs, 300);
    EXPECT_EQ(b.used(0), 600);
}

TEST(CpuBudget, DebtSettlesIntoTheFirstBucketWithRoomAfterALongPause) {
    CpuBudget b(500, 300, 1000, 0);
    b.record("timer", 600, 1000);  // 300 in bucket 10, debt 300
    EXPECT_EQ(b.used(4100), 0);    // placed in bucket 20, outside the window of bucket 41
    EXPECT_EQ(b.debtMs, 0);
    EXPECT_EQ(b.starts[0], 2000);
    EXPECT_EQ(b.ms[0], 300);
}

TEST(CpuBudget, ThrottlingEpisodesAndKill) {
    CpuBudget b(500, 300, 1000, 1500);
    b.record("timer", 900, 0);
    EXPECT_FALSE(b.decide("frame", 10).isRun());
    EXPECT_EQ(b.throttledFor(10), 0);
    EXPECT_FALSE(b.decide("frame", 900).isRun());
    EXPECT_EQ(b.throttledFor(900), 890);
    EXPECT_FALSE(b.shouldKill(900));
    // The last deferral was at 900, and 1901 - 900 = 1001 exceeds the window. This query settles
    // no debt, so 300 remains.
    EXPECT_EQ(b.throttledFor(1901), 0);  // more than a window since the last deferral
    EXPECT_EQ(b.debtMs, 300);
    CpuBudget noKill(500, 300, 1000, 0);
    noKill.record("timer", 900, 0);
    noKill.decide("timer", 1);
    EXPECT_FALSE(noKill.shouldKill(100000));
}

TEST(CpuBudget, ExcessOfDebtAloneRetriesAfterOneBucket) {
    CpuBudget b(500, 0, 1000, 0);  // a zero quota: everything is debt
    b.record("timer", 5, 1000);
    EXPECT_EQ(b.decide("bridge", 1000), CpuDecision::defer_(1100));
}

TEST(CpuBudget, BucketLengths) {
    struct Case { double window; double bucket; };
    // A tenth of the window, unrounded but at least 1. NAN must give 1 too, which std::max does
    // only with the 1 as its first argument.
    const Case cases[] = {{1000, 100}, {5, 1}, {0, 1}, {-10, 1}, {NAN, 1}, {25, 2.5}};
    for (const auto& c : cases) EXPECT_EQ(CpuBudget(1, 1, c.window, 0).bucketMs, c.bucket) << c.window;
}

TEST(CpuBudget, QueryLimitsAndOpCost) {
    // Both limits are inclusive: 128 queries and 1000 ms still pass.
    EXPECT_EQ(CpuBudget::queryLimitHit(128, 1000), std::nullopt);
    EXPECT_EQ(CpuBudget::queryLimitHit(129, 0), "count");
    EXPECT_EQ(CpuBudget::queryLimitHit(0, 1000.5), "time");
    EXPECT_EQ(CpuBudget::queryLimitReason("count", "timer"),
              "Layout query limit exceeded: more than 128 layout queries in one timer task");
    EXPECT_EQ(CpuBudget::queryLimitReason("time", "event"),
              "Layout query limit exceeded: host queries blocked the renderer for more than 1000 ms in one event task");
    EXPECT_DOUBLE_EQ(CpuBudget::opsCostMs(100, 1000), 4.5);
}

TEST(CpuBudget, OnlyDeferrableKindsWait) {
    for (const char* kind : {"timer", "frame", "viewport", "resize", "theme", "bridge"}) {
        CpuBudget b = standard();
        // Exactly the quota and no debt: reaching 300 is already enough to defer.
        b.record("timer", 300, 0);
        EXPECT_FALSE(b.decide(kind, 10).isRun()) << kind;
    }
    for (const char* kind : {"event", "visibility", "safeArea", "boot", ""}) {
        CpuBudget b = standard();
        b.record("timer", 300, 0);
        EXPECT_EQ(b.decide(kind, 10), CpuDecision::run(500)) << kind;
    }
}
