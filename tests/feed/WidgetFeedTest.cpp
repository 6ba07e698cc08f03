/*
 * Drives a WidgetFeed with hand-made spaces and slots, and checks which seats it creates, shows,
 * pauses, drops and evicts, and in what order. The fixture swaps the feed's clock, scheduler and
 * delay for its own, so for that feed time moves only when a test adds to `time`, and requested
 * work waits until runTicks or runDelayed runs it. Tests either request a tick and run it, or call
 * update to plan at once. Seats write their callbacks to one shared log, which takeEvents empties
 * so that an expectation covers a single phase. The main loop tests at the end use the feed's own
 * scheduling on GLib instead.
 */
#include "WidgetSandbox/hosting/feed/WidgetFeed.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"
#include "tests/feed/StallFifo.h"

namespace bw {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

// A column of seats in a viewport that the test scrolls by hand.
class TestSpace final : public WidgetFeedSpace {
public:
    // Position, then width and height; a test scrolls by writing `y`.
    FeedRect view{0, 0, 320, 1000};
    bool shown = true;
    std::vector<std::shared_ptr<WidgetFeedSlot>> seats;
    // Each rectangle the feed asked about, oldest first. The velocity test reads the last one to
    // learn how far the feed looked.
    std::vector<FeedRect> queries;

    FeedRect viewport() const override { return view; }
    bool isOnScreen() const override { return shown; }
    std::vector<std::shared_ptr<WidgetFeedSlot>> slots(const FeedRect& rect) override {
        queries.push_back(rect);
        std::vector<std::shared_ptr<WidgetFeedSlot>> found;
        for (const auto& s : seats) {
            // A seat with no `locate`, or one that gives no position, is left out of the answer.
            const auto r = s->locate ? s->locate() : std::nullopt;
            // Touching edges count: a seat spanning 100 to 200 is returned for a rectangle that
            // ends at 100.
            if (r && r->maxY() >= rect.minY() && r->minY() <= rect.maxY()) found.push_back(s);
        }
        return found;
    }
};

class WidgetFeedTest : public ::testing::Test {
protected:
    std::shared_ptr<WidgetFeed> feed = WidgetFeed::make();
    double time = 100;
    std::deque<WidgetFeed::Work> soon;
    // Each entry pairs the requested delay in seconds with its work; runDelayed ignores the delay,
    // so tests check it here first.
    std::vector<std::pair<double, WidgetFeed::Work>> later;
    std::vector<std::string> events;

    void SetUp() override {
        feed->now = [this] { return time; };
        // Work is queued and never run in place, so a request made inside an update becomes a
        // separate tick.
        feed->schedule = [this](WidgetFeed::Work w) { soon.push_back(std::move(w)); };
        feed->delay = [this](double s, WidgetFeed::Work w) { later.emplace_back(s, std::move(w)); };
    }

    // Runs the ticks requested so far (and any they request), as the main loop would.
    int runTicks() {
        int ran = 0;
        while (!soon.empty()) {
            // Taken off the queue before it runs, because the work may push more. The loop picks
            // those up too and counts them, so a tick that kept requesting another would never let
            // it end.
            auto w = std::move(soon.front());
            soon.pop_front();
            w();
            ++ran;
        }
        return ran;
    }

    // Runs the pending delayed work, as if its time had come.
    void runDelayed() {
        // The list is moved out first, so work that asks for another delay adds to an empty
        // `later` and waits for the next call, and the loop does not walk a vector that is
        // growing.
        auto due = std::move(later);
        later.clear();
        for (auto& [seconds, w] : due) w();
    }

    // A seat of 100 points at `y`, logging every callback with its name.
    std::shared_ptr<WidgetFeedSlot> seat(TestSpace& space, const std::string& name, double y,
                                         bool creates = true) {
        // The position is captured by value, so a seat stays put and only the viewport moves. With
        // `creates` false the attempt is still logged but reports failure. The space keeps a
        // reference to the slot besides the returned one, so a test that wants the slot freed must
        // clear `seats` as well.
        auto s = std::make_shared<WidgetFeedSlot>();
        s->locate = [y] { return std::optional<FeedRect>(FeedRect{0, y, 320, 100}); };
        s->create = [this, name, creates] {
            events.push_back(name + " create");
            return creates;
        };
        s->drop = [this, name] { events.push_back(name + " drop"); };
        s->visibilityChanged = [this, name](bool v) { events.push_back(name + (v ? " shown" : " hidden")); };
        s->pauseChanged = [this, name](bool p) { events.push_back(name + (p ? " paused" : " resumed")); };
        s->prepareChanged = [this, name](bool p) {
            events.push_back(name + (p ? " prepared" : " unprepared"));
        };
        s->snapshotEvicted = [this, name] { events.push_back(name + " evicted"); };
        space.seats.push_back(s);
        return s;
    }

    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
};

using Events = std::vector<std::string>;

TEST_F(WidgetFeedTest, RequestsInOnePassBecomeOneTick) {
    auto space = std::make_shared<TestSpace>();
    feed->attach(space);
    feed->setNeedsUpdate();
    feed->setNeedsUpdate();
    EXPECT_EQ(soon.size(), 1u);
    EXPECT_EQ(runTicks(), 1);
    EXPECT_EQ(feed->ticks(), 1);
    // A request from inside a tick is a new tick.
    auto s = seat(*space, "a", 100);
    // Replaces the logging callback. The first tick shows the seat and so requests the second; the
    // second changes no visibility, which ends the chain at two.
    s->visibilityChanged = [&](bool) { feed->setNeedsUpdate(); };
    feed->setNeedsUpdate();
    EXPECT_EQ(runTicks(), 2);
}

TEST_F(WidgetFeedTest, CreatesOffScreenSeatsOneByOneNearestFirst) {
    auto space = std::make_shared<TestSpace>();
    // Added farthest first, from 2000 down to 1200, so the expected order can only come from
    // distance and not from insertion. All lie below the viewport, which ends at 1000.
    for (int i = 5; i >= 1; --i) seat(*space, "s" + std::to_string(i), 1000 + i * 200);
    feed->attach(space);
    for (int round = 1; round <= 5; ++round) {
        runTicks();
        EXPECT_EQ(feed->created(), round);
        if (round < 5) {
            // An assertion rather than an expectation, because front() on an empty list is
            // undefined.
            ASSERT_EQ(later.size(), 1u) << round;
            EXPECT_DOUBLE_EQ(later.front().first, 1.0 / 120);
            time += 1.0 / 120;
            // The delayed work requests the next tick, which runTicks runs at the top of the
            // following round.
            runDelayed();
        }
    }
    EXPECT_TRUE(later.empty());
    Events creates;
    for (const auto& e : takeEvents())
        if (e.ends_with("create")) creates.push_back(e);
    EXPECT_EQ(creates, (Events{"s1 create", "s2 create", "s3 create", "s4 create", "s5 create"}));
}

TEST_F(WidgetFeedTest, MeasuresVelocityFromViewportSamples) {
    // A 100-point viewport, so the query's reach shows the velocity: max(1.5, v * 0.35 / 100).
    auto space = std::make_shared<TestSpace>();
    space->view = {0, 0, 320, 100};
    feed->attach(space);
    struct Step {
        double dt;
        double y;
        double velocity;
    };
    // `dt` is the time since the previous step, while `y` is the absolute scroll position.
    const Step steps[] = {
        {0, 0, 0},           // first sample
        {0.3, 300, 1000},    // long gap: plain rate
        {0.2, 400, 750},     // short gap: half the last plus half the rate (500)
        {0.0005, 420, 750},  // too short to measure
        {0.15, 420, 0},      // stood still past 0.1 s
        {0.5, 420, 0},
    };
    for (const auto& step : steps) {
        time += step.dt;
        space->view.y = step.y;
        feed->update();
        // The reach in screens on either side, capped at 4. At velocity 1000 it is 3.5, so with y
        // at 300 the query starts at -50 and is 800 high; at 750 it is 2.625, and at rest the
        // floor of 1.5 applies.
        const double reach = std::max(1.5, std::min(4.0, std::fabs(step.velocity) * 0.35 / 100));
        const FeedRect& q = space->queries.back();
        EXPECT_NEAR(q.minY(), step.y - reach * 100, 1e-6) << step.dt;
        EXPECT_NEAR(q.absHeight(), 100 + 2 * reach * 100, 1e-6) << step.dt;
    }
}

TEST_F(WidgetFeedTest, TwoSpacesReturningOneSlotPlanItWithTheFirst) {
    for (bool nearFirst : {true, false}) {
        auto feed2 = WidgetFeed::make();
        feed2->now = feed->now;
        // Tick requests are discarded, so the explicit update below is the only plan made.
        feed2->schedule = [](WidgetFeed::Work) {};
        auto nearSpace = std::make_shared<TestSpace>();
        auto farSpace = std::make_shared<TestSpace>();
        farSpace->view.y = 20000;
        auto s = seat(*nearSpace, "a", 100);
        farSpace->seats.push_back(s);
        // The far space answers every query with the seat, as a space whose layout is stale might.
        struct AllSpace final : WidgetFeedSpace {
            std::shared_ptr<TestSpace> inner;
            FeedRect viewport() const override { return inner->view; }
            bool isOnScreen() const override { return true; }
            std::vector<std::shared_ptr<WidgetFeedSlot>> slots(const FeedRect&) override {
                return inner->seats;
            }
        };
        auto all = std::make_shared<AllSpace>();
        all->inner = farSpace;
        if (nearFirst) {
            feed2->attach(nearSpace);
            feed2->attach(all);
        } else {
            feed2->attach(all);
            feed2->attach(nearSpace);
        }
        feed2->update();
        // The first attached space decides. Seen from the near one the seat is inside the viewport
        // and goes live; seen from the far one, at 20000, it is much too distant.
        EXPECT_EQ(s->isLive(), nearFirst);
        // The slot comes back from both spaces but is examined once.
        EXPECT_EQ(feed2->lastExamined(), 1);
    }
}

TEST_F(WidgetFeedTest, PlansAForeignSlotWithoutAdoptingIt) {
    auto other = WidgetFeed::make();
    other->now = feed->now;
    auto space = std::make_shared<TestSpace>();
    auto s = seat(*space, "a", 100);
    // Registered with the other feed before this one sees it, so its snapshot bytes stay charged
    // there even though this feed makes it live and counts it.
    other->registerSlot(s);
    feed->attach(space);
    runTicks();
    EXPECT_TRUE(s->isLive());
    EXPECT_TRUE(s->isVisible());
    EXPECT_EQ(feed->liveCount(), 1);
    s->snapshotStored(1000);
    EXPECT_EQ(other->snapshotBytes(), 1000);
    EXPECT_EQ(feed->snapshotBytes(), 0);

    // Never registered by hand: planning it is enough for this feed to adopt a slot that has no
    // feed yet, as the 500 bytes show.
    auto mine = seat(*space, "b", 300);
    feed->update();
    mine->snapshotStored(500);
    EXPECT_EQ(feed->snapshotBytes(), 500);
}

TEST_F(WidgetFeedTest, WithoutSpacesHidesEverythingAndDropsOnlyForBudget) {
    auto space = std::make_shared<TestSpace>();
    auto a = seat(*space, "a", 0);
    auto b = seat(*space, "b", 200);
    auto c = seat(*space, "c", 400);
    feed->attach(space);
    runTicks();
    ASSERT_EQ(feed->liveCount(), 3);
    takeEvents();
    feed->detach(space);
    // One less than the three live seats, so exactly one must be dropped; the other two are hidden
    // but stay live.
    feed->policy.liveBudget = 2;
    runTicks();
    EXPECT_EQ(takeEvents(), (Events{"a hidden", "a drop", "a unprepared", "b unprepared",
                                    "c unprepared", "b hidden", "c hidden"}));
    EXPECT_EQ(feed->liveCount(), 2);
    // Slots are still examined when no space is left to return them.
    EXPECT_EQ(feed->lastExamined(), 3);
}

TEST_F(WidgetFeedTest, PausesWhileFlingingAndResumesWhenSlow) {
    feed->policy.pauseVelocity = 2000;
    auto space = std::make_shared<TestSpace>();
    space->view = {0, 900, 320, 2000};
    auto a = seat(*space, "a", 2000);
    auto b = seat(*space, "b", 2200);
    feed->attach(space);
    runTicks();
    ASSERT_TRUE(a->isVisible());
    takeEvents();

    time += 0.3;
    // 900 points in 0.3 s, above the limit of 2000. The viewport now spans 1800 to 3800 and still
    // holds both seats, so they are hidden by the pause and not by scrolling out.
    space->view.y = 1800;  // 3000 points per second
    feed->update();
    EXPECT_TRUE(feed->isPaused(space));
    EXPECT_EQ(feed->pauses(), 1);
    EXPECT_EQ(takeEvents(), (Events{"a paused", "b paused", "a hidden", "b hidden"}));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_DOUBLE_EQ(later.front().first, 0.12);

    // The resume check re-measures a space that stood still: velocity 0, below 150.
    time += 0.12;
    runDelayed();
    runTicks();
    EXPECT_FALSE(feed->isPaused(space));
    EXPECT_EQ(takeEvents(), (Events{"a resumed", "b resumed", "a shown", "b shown"}));

    // A detached space keeps its mark.
    time += 0.3;
    // 1000 points in 0.3 s is about 3333 per second, so the space pauses again.
    space->view.y = 2800;
    feed->update();
    ASSERT_TRUE(feed->isPaused(space));
    feed->detach(space);
    runTicks();
    EXPECT_TRUE(feed->isPaused(space));
}

TEST_F(WidgetFeedTest, SnapshotEvictionTakesLeastRecentlyUsedFirst) {
    struct Case {
        const char* name;
        std::int64_t budget;
        std::vector<std::pair<const char*, std::int64_t>> stores;  // in order; size -1: a use
        Events evicted;
        std::int64_t total;
    };
    // In the last case 40 + 40 becomes 70 + 40 = 110, so b goes and 70 remain. In the one before,
    // 220 falls to 180, then 140, and only evicting c itself gets below 100.
    const Case cases[] = {
        {"under budget", 100, {{"a", 40}, {"b", 40}}, {}, 80},
        {"oldest store goes first", 100, {{"a", 40}, {"b", 40}, {"c", 40}}, {"a evicted"}, 80},
        {"a second store with the same size renews", 100,
         {{"a", 40}, {"b", 40}, {"a", 40}, {"c", 40}}, {"b evicted"}, 80},
        {"a use renews", 100, {{"a", 40}, {"b", 40}, {"a", -1}, {"c", 40}}, {"b evicted"}, 80},
        {"one larger than the budget evicts the others and then itself", 100,
         {{"a", 40}, {"b", 40}, {"c", 140}}, {"a evicted", "b evicted", "c evicted"}, 0},
        {"a store that grows a snapshot counts the difference", 100,
         {{"a", 40}, {"b", 40}, {"a", 70}}, {"b evicted"}, 70},
    };
    for (const auto& c : cases) {
        auto f = WidgetFeed::make();
        f->now = feed->now;
        f->policy.snapshotBudgetBytes = c.budget;
        // Only holds the seats and is never attached. No update runs, so evictions are the only
        // events logged.
        TestSpace space;
        std::map<std::string, std::shared_ptr<WidgetFeedSlot>> slots;
        for (const auto& [name, size] : c.stores) {
            // The first mention of a name makes and registers its slot; later mentions act on the
            // same one.
            auto& s = slots[name];
            if (!s) {
                s = seat(space, name, 0);
                f->registerSlot(s);
            }
            if (size < 0)
                s->snapshotUsed();
            else
                s->snapshotStored(size);
        }
        EXPECT_EQ(takeEvents(), c.evicted) << c.name;
        EXPECT_EQ(f->snapshotBytes(), c.total) << c.name;
        // The feed's running total must agree with what the slots count for themselves.
        std::int64_t sum = 0;
        for (const auto& [name, s] : slots) sum += s->snapshotBytes();
        EXPECT_EQ(sum, c.total) << c.name;
    }
}

TEST_F(WidgetFeedTest, MemoryPressureEvictsSnapshotsAndShrinksBudgets) {
    struct Case {
        bool critical;
        std::int64_t left;
        Events evicted;
    };
    // Five snapshots of 2 MiB make 10 MiB. A critical event clears them all; a milder one stops at
    // 8 MiB, which costs only the oldest.
    const Case cases[] = {
        {true, 0, {"s0 evicted", "s1 evicted", "s2 evicted", "s3 evicted", "s4 evicted"}},
        {false, 8 * MiB, {"s0 evicted"}},
    };
    for (const auto& c : cases) {
        auto f = WidgetFeed::make();
        f->now = feed->now;
        f->schedule = [](WidgetFeed::Work) {};
        TestSpace space;
        std::vector<std::shared_ptr<WidgetFeedSlot>> slots;
        for (int i = 0; i < 5; ++i) {
            slots.push_back(seat(space, "s" + std::to_string(i), 0));
            f->registerSlot(slots.back());
            slots.back()->snapshotStored(2 * MiB);
        }
        f->memoryPressure(c.critical);
        EXPECT_EQ(takeEvents(), c.evicted) << c.critical;
        EXPECT_EQ(f->snapshotBytes(), c.left) << c.critical;
        EXPECT_EQ(f->pressureEvents(), 1);
        EXPECT_DOUBLE_EQ(f->pressureUntil(), time + 30);
        // Stores in the window keep to a quarter of the budget.
        slots[4]->snapshotStored(9 * MiB);
        EXPECT_LE(f->snapshotBytes(), 8 * MiB) << c.critical;
        takeEvents();
    }
}

TEST_F(WidgetFeedTest, UnderPressureKeepsFewerLiveWidgetsCloserForThirtySeconds) {
    auto space = std::make_shared<TestSpace>();
    auto near = seat(*space, "near", 1000 + 2400);  // 2.4 screens after
    auto far = seat(*space, "far", 1000 + 2600);    // 2.6 screens after
    for (const auto& s : {near, far}) {
        s->space = space;
        // Marked live by hand because both seats lie beyond the 1.5 screens within which a resting
        // feed creates. The test is about how far away a live seat is kept.
        s->markLive(true);
        feed->registerSlot(s);
    }
    feed->attach(space);
    runTicks();
    EXPECT_TRUE(far->isLive());

    feed->memoryPressure(false);
    runTicks();
    EXPECT_FALSE(far->isLive());
    EXPECT_TRUE(near->isLive());

    // Twenty seats within reach: 12 live at most during the window, 24 after it.
    feed->policy.createsPerTick = 100;
    for (int i = 0; i < 20; ++i) seat(*space, "m" + std::to_string(i), 1100 + i * 40);
    // The event came at 100, so the window ends at 130: this update is at 129 and the next at 131.
    time += 29;
    feed->update();
    EXPECT_TRUE(feed->underPressure());
    EXPECT_EQ(feed->liveCount(), 12);
    time += 2;
    feed->update();
    EXPECT_FALSE(feed->underPressure());
    // The twenty new seats and `near`; `far` is outside the creating reach and stays down.
    EXPECT_EQ(feed->liveCount(), 21);
}

TEST_F(WidgetFeedTest, StallEventsFromTheKernelsSourceEngageThePressurePlan) {
    // Must exist before the watch is made, since its settings give the watch the path to open.
    test::StallFifo fifo;
    ASSERT_TRUE(fifo.made());
    feed->watchMemoryPressure();
    EXPECT_FALSE(feed->underPressure());
    // The second event shows that the watch goes on reading after the first.
    for (int event = 1; event <= 2; ++event) {
        ASSERT_TRUE(fifo.stall());
        ASSERT_TRUE(test::iterateUntil([&] { return feed->pressureEvents() == event; })) << "event " << event;
        EXPECT_TRUE(feed->underPressure());
    }
    EXPECT_DOUBLE_EQ(feed->pressureUntil(), time + 30);
}

TEST_F(WidgetFeedTest, SlotReleasedWithoutUnregisterTakesItsBytesAlong) {
    feed->policy.snapshotBudgetBytes = 100;
    TestSpace space;
    auto a = seat(space, "a", 0);
    auto b = seat(space, "b", 0);
    feed->registerSlot(a);
    feed->registerSlot(b);
    a->snapshotStored(60);
    b->snapshotStored(30);
    // The space's references go first; otherwise a.reset() would not free the slot.
    space.seats.clear();
    a.reset();
    EXPECT_EQ(feed->snapshotBytes(), 30);
    auto c = seat(space, "c", 0);
    feed->registerSlot(c);
    // 30 + 60 fits the budget of 100. Were the released 60 still counted, the total would be 150
    // and something would be evicted.
    c->snapshotStored(60);
    EXPECT_EQ(takeEvents(), Events{});
    EXPECT_EQ(feed->snapshotBytes(), 90);
}

TEST_F(WidgetFeedTest, SnapshotAccountingAcrossUnregisterAndRegister) {
    TestSpace space;
    auto a = seat(space, "a", 0);
    auto other = WidgetFeed::make();
    other->now = feed->now;
    other->registerSlot(a);
    a->snapshotStored(70);
    other->unregisterSlot(*a);
    EXPECT_EQ(other->snapshotBytes(), 0);
    EXPECT_EQ(a->snapshotBytes(), 70);  // the slot keeps its own count
    feed->registerSlot(a);
    a->snapshotStored(50);
    // The slot still remembers 70 from its former feed. Adding only the difference to a total that
    // never held those 70 would give -20.
    EXPECT_EQ(feed->snapshotBytes(), 50);
    a->snapshotRemoved();
    EXPECT_EQ(feed->snapshotBytes(), 0);
    EXPECT_EQ(a->snapshotBytes(), 0);
}

TEST_F(WidgetFeedTest, MarkLiveByHandHidesSilentlyAndTheNextTickClearsFlags) {
    feed->policy.pauseVelocity = 2000;
    auto space = std::make_shared<TestSpace>();
    space->view = {0, 900, 320, 2000};
    auto a = seat(*space, "a", 2000);
    feed->attach(space);
    runTicks();
    time += 0.3;
    space->view.y = 1800;
    feed->update();
    // Both flags must be set here, or the final update would have nothing to clear.
    ASSERT_TRUE(a->isPausedOnScreen());
    ASSERT_TRUE(a->isPrepared());
    takeEvents();

    // Changes the state without calling any callback, so the log stays empty while the live count
    // falls at once.
    a->markLive(false);
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(takeEvents(), Events{});
    EXPECT_EQ(feed->liveCount(), 0);
    // Discards pending ticks, so the events below come from the one explicit update.
    soon.clear();
    a->create = nullptr;  // stays down
    feed->update();
    EXPECT_EQ(takeEvents(), (Events{"a resumed", "a unprepared"}));
}

TEST_F(WidgetFeedTest, CreateThatFailsIsTriedAgain) {
    auto space = std::make_shared<TestSpace>();
    auto a = seat(*space, "a", 100, false);
    feed->attach(space);
    runTicks();
    feed->update();
    // One attempt per update: a failure neither counts as created nor stops the next try.
    EXPECT_EQ(takeEvents(), (Events{"a create", "a create"}));
    EXPECT_FALSE(a->isLive());
    EXPECT_EQ(feed->created(), 0);
    EXPECT_EQ(feed->liveCount(), 0);
}

TEST_F(WidgetFeedTest, ReleasedFeedSkipsItsPendingWork) {
    feed->policy.pauseVelocity = 1;
    auto space = std::make_shared<TestSpace>();
    seat(*space, "a", 100);
    feed->attach(space);
    // The queues belong to the fixture, so the tick requested by attach outlives this reference.
    // If the work kept the feed alive, running it would log "a create".
    feed.reset();
    runTicks();
    runDelayed();
    EXPECT_EQ(takeEvents(), Events{});
}

// The default scheduler and delay run on the GLib main context.
TEST(WidgetFeedMainLoop, TicksOnceOnIdleAndWaitsOnTimeouts) {
    auto feed = WidgetFeed::make();
    feed->setNeedsUpdate();
    feed->setNeedsUpdate();
    // Iterates without blocking until nothing is ready, so a second tick would have run and been
    // counted.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(feed->ticks(), 1);

    // A due timeout outranks idle work, so on a slow machine either may run first; what holds is
    // that both run once and the timeout never runs early.
    int idle = 0, timer = 0;
    gint64 timerAt = 0;
    // Read before the timeout is set, so the measured span cannot come out shorter than the real
    // wait. GLib counts in microseconds, hence 20'000 for 0.02 s.
    const gint64 start = g_get_monotonic_time();
    runOnMainLoopAfter(0.02, [&] {
        ++timer;
        timerAt = g_get_monotonic_time();
    });
    runWhenMainLoopIdle([&] { ++idle; });
    while (timer == 0) g_main_context_iteration(nullptr, TRUE);
    // Runs the idle work if the timeout came first. Both callbacks hold references to locals, so
    // they must finish before the test returns.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(timer, 1);
    EXPECT_GE(timerAt - start, 20'000);
}

TEST(WidgetFeedMainLoop, PressureLevelsMapToCritical) {
    std::vector<bool> seen;
    // `seen` is declared first and so outlives the watch whose callback writes to it.
    MemoryPressureWatch watch([&](bool critical) { seen.push_back(critical); });
    watch.deliver(G_MEMORY_MONITOR_WARNING_LEVEL_LOW);
    watch.deliver(G_MEMORY_MONITOR_WARNING_LEVEL_MEDIUM);
    watch.deliver(G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL);
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace bw
