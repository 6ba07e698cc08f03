/*
 * Checks the planner that decides which widgets of a scrolled feed to create and which to drop. It
 * works on plain values, so no engine is needed. Tables first fix the parts: distance in screens,
 * overlap, the prefetch reach that grows with speed, and the stricter policy under pressure. The
 * Plans table shows them working together, and a last test gives random seats to plan() and checks
 * rules that must hold whatever the input.
 */
#include "WidgetSandbox/hosting/feed/WidgetFeedPlanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace bw {
namespace {

// A 1000-point viewport at the top of its space, so one screen is 1000 points.
const FeedRect viewport{0, 0, 320, 1000};

// A 100-point seat whose distance from `viewport` is `screens` (0: inside it).
FeedRect seatAt(double screens) {
    // The gap runs from the viewport's bottom edge to the seat's top: 0.5 puts the top at 1500,
    // 500 points below 1000.
    if (screens > 0) return {0, 1000 + screens * 1000, 320, 100};
    // Behind, the gap ends at the seat's bottom edge, so its height is taken off as well: -0.2
    // gives a top of -300 and a bottom of -200.
    if (screens < 0) return {0, screens * 1000 - 100, 320, 100};
    return {0, 100, 320, 100};
}

WidgetFeedEntry seat(std::int64_t id, double screens, bool live = false, bool snapshot = false) {
    return {id, seatAt(screens), live, snapshot};
}

// Has no rect, so no distance can be worked out for it.
WidgetFeedEntry unplaced(std::int64_t id, bool live) { return {id, std::nullopt, live, false}; }

// The sign tells the side: negative before the viewport, positive after it. A seat that only
// touches an edge gets 0.001 points instead of 0, so 0 is left for seats that are inside or
// overlap. Against 1000 to 2000, a seat from 400 to 500 is 500 points away, -0.5. Heights below
// one point divide as 1, so 110 against a viewport ending at 100.5 gives 9.5.
TEST(FeedPlanner, DistanceInScreens) {
    struct Case {
        const char* name;
        FeedRect rect;
        FeedRect viewport;
        double expected;
    };
    const FeedRect vp{0, 1000, 320, 1000};
    const Case cases[] = {
        {"ending at the top edge", {0, 900, 10, 100}, vp, -0.001 / 1000},
        {"starting at the bottom edge", {0, 2000, 10, 100}, vp, 0.001 / 1000},
        {"half a screen before", {0, 400, 10, 100}, vp, -0.5},
        {"one and a half after", {0, 3500, 10, 100}, vp, 1.5},
        {"overlapping the bottom edge", {0, 1900, 10, 200}, vp, 0},
        {"larger than the viewport", {0, 0, 10, 5000}, vp, 0},
        {"zero height inside", {0, 1500, 10, 0}, vp, 0},
        {"zero-height viewport counts points", {0, 150, 10, 10}, {0, 100, 320, 0}, 50},
        {"short viewport counts a point as a screen", {0, 110, 10, 10}, {0, 100, 320, 0.5}, 9.5},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(WidgetFeedPlanner::distance(c.rect, c.viewport), c.expected) << c.name;
}

// Stricter than a distance of 0: a seat of zero height inside the viewport has distance 0 but does
// not intersect.
TEST(FeedPlanner, IntersectsNeedsOverlapAndHeight) {
    struct Case {
        const char* name;
        FeedRect rect;
        bool expected;
    };
    const Case cases[] = {
        {"inside", {0, 100, 10, 100}, true},
        {"across the top edge", {0, -50, 10, 100}, true},
        {"ending at the top edge", {0, -100, 10, 100}, false},
        {"starting at the bottom edge", {0, 1000, 10, 100}, false},
        {"zero height inside", {0, 500, 10, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WidgetFeedPlanner::intersects(c.rect, viewport), c.expected) << c.name;
}

// Speed counts in screens per second and without its sign. On 1000 points, 2000 is 2 screens and
// leaves the reach at 1.5, 10000 is 10 and gives 3.5, and 20000 meets the cap of 4.0. A flat
// viewport counts as one point high, so there a speed of 10 already gives 3.5. The reach behind
// stays at 0.5.
TEST(FeedPlanner, PrefetchReachGrowsWithSpeedUpToItsCap) {
    struct Case {
        double velocity;
        FeedRect viewport;
        double ahead;
    };
    const FeedRect flat{0, 0, 320, 0};
    const Case cases[] = {
        {0, viewport, 1.5},      {2000, viewport, 1.5},  {10000, viewport, 3.5},
        {-10000, viewport, 3.5}, {20000, viewport, 4.0}, {10, flat, 3.5},
        {100, flat, 4.0},
    };
    for (const auto& c : cases) {
        const auto reach = WidgetFeedPlanner::prefetchReach(c.velocity, c.viewport, WidgetFeedPolicy());
        EXPECT_DOUBLE_EQ(reach.ahead, c.ahead) << c.velocity;
        EXPECT_DOUBLE_EQ(reach.behind, 0.5) << c.velocity;
    }
}

// The margin is half a screen on top of the reach ahead: 1.5 + 0.5 = 2.0 at rest and 3.5 + 0.5 =
// 4.0 at 10 screens per second, both still included. It applies on both sides, so -3.9 counts as
// prepared while moving forward.
TEST(FeedPlanner, PreparedWithinReachPlusMarginInEitherDirection) {
    struct Case {
        double distance;
        double velocity;
        bool expected;
    };
    const Case cases[] = {
        {2.0, 0, true},      {-2.0, 0, true},       {2.01, 0, false},
        {-3.9, 10000, true}, {-4.01, 10000, false}, {4.0, -10000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WidgetFeedPlanner::prepared(c.distance, c.velocity, viewport, WidgetFeedPolicy()),
                  c.expected)
            << c.distance << " at " << c.velocity;
}

TEST(FeedPlanner, PressureVariantKeepsCloserAndFewer) {
    WidgetFeedPolicy pressured = WidgetFeedPolicy().pressureVariant();
    WidgetFeedPolicy expected;
    expected.keepScreens = 2.0;
    expected.dropHysteresis = 0.5;
    expected.liveBudget = 12;
    EXPECT_EQ(pressured, expected);

    // These values are already below those of the pressure variant. They must stay as they are,
    // because pressure may lower a limit but never raise it.
    WidgetFeedPolicy tight;
    tight.keepScreens = 1.0;
    tight.dropHysteresis = 0.25;
    tight.liveBudget = 4;
    EXPECT_EQ(tight.pressureVariant(), tight);
}

// Each case starts from the default policy, changes it through tune and compares the whole plan,
// so an unexpected entry in any list fails as well.
TEST(FeedPlanner, Plans) {
    struct Case {
        const char* name;
        std::vector<WidgetFeedEntry> entries;
        double velocity;
        bool onScreen;
        std::function<void(WidgetFeedPolicy&)> tune;
        WidgetFeedPlan expected;
    };
    const auto defaults = [](WidgetFeedPolicy&) {};
    std::vector<WidgetFeedEntry> thirtyNear;
    // Distances run from -1.45 to 1.45, all within the resting reach of 1.5, so none of the thirty
    // may be dropped.
    for (int i = 0; i < 30; ++i) thirtyNear.push_back(seat(i + 1, -1.45 + i * 0.1, true));
    std::vector<WidgetFeedEntry> crowded;
    // These 26 lie between 0 and 1.0 screens. With the three below, 29 are live; a budget of 27
    // drops two, the farthest at 3.5 and -3.0, while the one at 2.5 stays.
    for (int i = 0; i < 26; ++i) crowded.push_back(seat(i + 1, i * 0.04, true));
    crowded.push_back(seat(100, 3.5, true));
    crowded.push_back(seat(101, 2.5, true));
    crowded.push_back(seat(102, -3.0, true));

    // An expected plan lists the ids to create, the ids to drop, the visible ids, and the number
    // of candidates deferred. In the first case with seats, 1 is created, while 2, 3 and 5 are
    // deferred; 4, at -1.6, is out of reach and not counted. Off screen, one creation is made per
    // plan by default. A candidate that the budget refuses is not counted as deferred, and neither
    // the budget nor the creation limit holds back seats on screen.
    const Case cases[] = {
        {"no entries", {}, 0, true, defaults, {}},
        {"at rest: nearest ahead first, an entry behind outranks a farther one ahead",
         {seat(1, 0.6), seat(2, -0.2), seat(3, 1.4), seat(4, -1.6), seat(5, 0.7)},
         0, true, defaults, {{1}, {}, {}, 3}},
        {"at rest: 0.6 ahead outranks 0.2 behind (0.6 against 0.65)",
         {seat(1, -0.2), seat(2, 0.6)}, 0, true, defaults, {{2}, {}, {}, 1}},
        {"moving forward: behind only within half a screen",
         {seat(1, -0.4), seat(2, -0.6), seat(3, 1.4)}, 2000, true, defaults, {{1}, {}, {}, 1}},
        {"moving backward: the direction turns",
         {seat(1, -1.4), seat(2, 0.4), seat(3, 0.6)}, -2000, true, defaults, {{2}, {}, {}, 1}},
        {"no reach behind while moving",
         {seat(1, -0.1), seat(2, 0)}, 500, true, [](WidgetFeedPolicy& p) { p.behindScreens = 0; },
         {{2}, {}, {2}, 0}},
        {"no reach behind does not matter at rest",
         {seat(1, -0.1)}, 0, true, [](WidgetFeedPolicy& p) { p.behindScreens = 0; },
         {{1}, {}, {}, 0}},
        {"on-screen entries are created past the budget and the creation limit",
         {seat(1, 0, true), seat(2, 0, true), seat(3, 0), seat(4, 0), seat(5, 0), seat(6, 0.5)},
         0, true, [](WidgetFeedPolicy& p) { p.liveBudget = 2; },
         {{3, 4, 5}, {}, {1, 2, 3, 4, 5}, 0}},
        {"a candidate refused by the budget is not deferred",
         {seat(1, 0.1, true), seat(2, 0.5)}, 0, false, [](WidgetFeedPolicy& p) { p.liveBudget = 1; },
         {}},
        {"fast scrolling defers entries with snapshots, even on screen",
         {seat(1, 0, false, true), seat(2, 0), seat(3, 0.5, false, true)}, 1000, true,
         [](WidgetFeedPolicy& p) { p.bootSnapshotsOnlyWhenSlow = true; },
         {{2}, {}, {1, 2}, 2}},
        {"slow scrolling creates entries with snapshots",
         {seat(1, 0, false, true)}, 400, true,
         [](WidgetFeedPolicy& p) { p.bootSnapshotsOnlyWhenSlow = true; }, {{1}, {}, {1}, 0}},
        {"live entries dropped beyond four screens",
         {seat(1, 4.2, true), seat(2, 3.9, true), seat(3, -4.2, true)}, 0, true, defaults,
         {{}, {1, 3}, {}, 0}},
        {"under pressure live entries dropped beyond two and a half",
         {seat(1, 2.6, true), seat(2, 2.4, true), seat(3, -2.6, true)}, 0, true,
         [](WidgetFeedPolicy& p) { p = p.pressureVariant(); }, {{}, {1, 3}, {}, 0}},
        {"thirty live within reach are kept over budget", thirtyNear, 0, false, defaults, {}},
        {"over budget the farthest beyond reach go first, in input order",
         crowded, 0, false, [](WidgetFeedPolicy& p) { p.liveBudget = 27; }, {{}, {100, 102}, {}, 0}},
        {"equal distances in budget drops: smaller id first",
         {seat(9, 2.0, true), seat(7, -2.0, true), seat(8, 0, true)}, 0, false,
         [](WidgetFeedPolicy& p) { p.liveBudget = 2; }, {{}, {7}, {}, 0}},
        {"unplaced live entries are never dropped by distance but first for budget",
         {unplaced(1, true), seat(2, 3.0, true), seat(3, 0, true), unplaced(4, false)}, 0, false,
         [](WidgetFeedPolicy& p) { p.liveBudget = 2; }, {{}, {1}, {}, 0}},
        {"equal keys: smaller id first",
         {seat(5, 0.5), seat(3, 0.5)}, 0, false, defaults, {{3}, {}, {}, 1}},
        {"an edge-touching seat is neither visible nor on screen",
         {{1, FeedRect{0, -100, 320, 100}, true, false}, seat(2, 0, true)}, 0, true, defaults,
         {{}, {}, {2}, 0}},
        {"nothing is visible while the space is off screen",
         {seat(1, 0, true), seat(2, 0)}, 0, false, defaults, {{2}, {}, {}, 0}},
    };
    for (const auto& c : cases) {
        WidgetFeedPolicy policy;
        // Runs on a fresh default policy, so no case sees the changes of another.
        c.tune(policy);
        EXPECT_EQ(WidgetFeedPlanner::plan(c.entries, viewport, c.velocity, c.onScreen, policy),
                  c.expected)
            << c.name;
    }
}

// Whatever the seats, a plan never takes back what it creates, never drops a widget on screen, and
// only creates what is not live and drops what is.
TEST(FeedPlanner, PlansNeverDropWhatTheyCreateOrShow) {
    // The fixed seed makes a failing round come up again on the same standard library; the
    // distributions may give other numbers on another one.
    std::mt19937 random(20261216);
    std::uniform_real_distribution<double> position(-8000, 8000);
    std::uniform_real_distribution<double> height(0, 600);
    std::uniform_real_distribution<double> speed(-30000, 30000);
    std::uniform_int_distribution<int> count(0, 60);
    std::uniform_int_distribution<int> small(0, 6);
    std::bernoulli_distribution coin(0.5);
    for (int round = 0; round < 2000; ++round) {
        WidgetFeedPolicy policy;
        // Limits start at 0, so budgets of 0 to 30 and plans that may create nothing are covered
        // too.
        policy.liveBudget = small(random) * 5;
        policy.createsPerTick = small(random);
        policy.behindScreens = small(random) * 0.25;
        policy.keepScreens = small(random) * 0.5;
        policy.dropHysteresis = small(random) * 0.25;
        policy.bootSnapshotsOnlyWhenSlow = coin(random);
        const FeedRect vp{0, position(random), 320, height(random)};
        std::vector<WidgetFeedEntry> entries;
        const int n = count(random);
        for (int i = 0; i < n; ++i) {
            // The id is the index and thus unique, which lets the checks below count ids in the
            // plan.
            WidgetFeedEntry e{i, FeedRect{0, position(random), 320, height(random)}, coin(random),
                              coin(random)};
            // About one seat in seven has no place, and below about one round in seven is at rest.
            if (small(random) == 0) e.rect.reset();
            entries.push_back(e);
        }
        const double velocity = small(random) == 0 ? 0 : speed(random);
        const auto plan = WidgetFeedPlanner::plan(entries, vp, velocity, coin(random), policy);
        for (const auto& e : entries) {
            const bool created = std::count(plan.create.begin(), plan.create.end(), e.id) > 0;
            const bool dropped = std::count(plan.drop.begin(), plan.drop.end(), e.id) > 0;
            ASSERT_FALSE(created && dropped) << "round " << round << " id " << e.id;
            ASSERT_FALSE(created && e.live) << "round " << round;
            ASSERT_FALSE(dropped && !e.live) << "round " << round;
            // Asks for distance 0 and not for overlap, so seats of zero height inside the viewport
            // are protected too, also in rounds where the space is off screen.
            if (e.rect && WidgetFeedPlanner::distance(*e.rect, vp) == 0) {
                ASSERT_FALSE(dropped) << "round " << round << " id " << e.id;
            }
        }
    }
}

}  // namespace
}  // namespace bw
