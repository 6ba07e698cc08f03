/*
 * Checks how MainPacer spreads queued items over run-loop turns, using a clock moved by hand so
 * that no result depends on real time. An enqueued item makes the pacer post a drain to the main
 * queue; when a slice is used up, the rest continues through a delayed post. CountingMainQueue
 * forwards both kinds of post and counts them, and runTurn numbers the turns so that items can
 * record when they ran. The last test uses the shared pacer on the process's own main queue
 * instead.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "WidgetSandbox/runtime/MainPacer.h"
#include "platform/MainQueue.h"

namespace bw {
namespace {

// The run-loop main queue, counting what the pacer schedules on it.
class CountingMainQueue final : public MainQueue {
public:
    explicit CountingMainQueue(const Clock* clock) : inner(clock) {}
    void async(Block block) override {
        ++asyncs;
        inner.async(std::move(block));
    }
    void asyncAfter(double delay, Block block) override {
        ++timers;
        inner.asyncAfter(delay, std::move(block));
    }
    bool isCurrent() const override { return inner.isCurrent(); }

    RunLoopMainQueue inner;
    int asyncs = 0;
    int timers = 0;
};

struct PacerFixture : testing::Test {
    // Declared first so that it is destroyed last: the queue and the pacer are both given its
    // address.
    ManualClock clock;
    std::shared_ptr<CountingMainQueue> main = std::make_shared<CountingMainQueue>(&clock);
    std::shared_ptr<MainPacer> pacer = MainPacer::make(main, &clock);
    int turn = 0;

    bool runTurn() {
        // Raised before the loop runs, so items in the first turn see 1.
        ++turn;
        return main->inner.loop().runTurn();
    }
};

TEST_F(PacerFixture, TenThreeMillisecondItemsRunTwoPerSliceWithATurnBetween) {
    std::vector<int> turnOfItem;
    for (int i = 0; i < 10; ++i) {
        pacer->enqueue([&] {
            // After one item 3 ms have passed and the slice goes on; after two, 6 ms, it ends. Ten
            // items therefore fill turns 1 to 5, and the one added during turn 2 waits behind them
            // until turn 6. Each of the first five turns leaves work behind, which makes five
            // timers.
            clock.advance(0.003);
            turnOfItem.push_back(turn);
        });
    }
    EXPECT_EQ(main->asyncs, 1);
    EXPECT_TRUE(turnOfItem.empty()) << "enqueue never runs an item inline";
    while (runTurn()) {
        if (turn == 2) {
            // A continuation is pending: this joins the run without a second drain.
            pacer->enqueue([&] { turnOfItem.push_back(-turn); });
        }
    }
    EXPECT_EQ(turnOfItem, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, -6}));
    EXPECT_EQ(main->asyncs, 1);
    EXPECT_EQ(main->timers, 5);

    // Idle again: the next item schedules a fresh drain.
    pacer->enqueue([] {});
    EXPECT_EQ(main->asyncs, 2);
    main->inner.loop().runUntilIdle();
}

TEST_F(PacerFixture, ItemEnqueuedFromAnItemRunsInTheSameDrain) {
    std::vector<int> ran;
    pacer->enqueue([&] {
        ran.push_back(1);
        // Joins the queue behind item 2. The clock stands still here, so the slice never runs out
        // and no timer is needed.
        pacer->enqueue([&] { ran.push_back(3); });
    });
    pacer->enqueue([&] { ran.push_back(2); });
    EXPECT_TRUE(runTurn());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(main->asyncs, 1);
    EXPECT_EQ(main->timers, 0);
    EXPECT_FALSE(runTurn());
}

TEST_F(PacerFixture, ALongItemRunsWholeAndItemsAreReleasedOnceRun) {
    auto capture = std::make_shared<int>(0);
    // 50 ms overruns the slice, but an item is not interrupted; the overrun only pushes the next
    // item to another turn. Each closure holds one reference to capture, so use_count shows when
    // an item is destroyed.
    pacer->enqueue([&clock = clock, capture] { clock.advance(0.050); });
    pacer->enqueue([capture] {});
    EXPECT_EQ(capture.use_count(), 3);
    EXPECT_TRUE(runTurn());
    EXPECT_EQ(capture.use_count(), 2) << "the first item is released, the second waits";
    EXPECT_TRUE(runTurn());
    EXPECT_EQ(capture.use_count(), 1);
}

TEST_F(PacerFixture, EnqueueFromOtherThreadsKeepsEachThreadsOrder) {
    std::vector<int> ran;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Encodes thread and position: 2005 is item 5 of thread 2. Order between threads is
            // left open, so the check below only requires rising positions within each thread.
            for (int i = 0; i < 100; ++i) pacer->enqueue([&ran, t, i] { ran.push_back(t * 1000 + i); });
        });
    }
    for (auto& t : threads) t.join();
    main->inner.loop().runUntilIdle();
    ASSERT_EQ(ran.size(), 400u);
    int last[4] = {-1, -1, -1, -1};
    for (int v : ran) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    // The loop does not run until the threads have joined, so all 400 items must share the drain
    // posted for the first.
    EXPECT_EQ(main->asyncs, 1);
}

TEST(MainPacer, SharedInstanceRunsOnTheProcessMainQueue) {
    // The cast gives access to loop(), which the test has to run by hand for the shared pacer's
    // item to execute.
    auto queue = std::dynamic_pointer_cast<RunLoopMainQueue>(MainQueue::shared());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(&MainPacer::shared(), &MainPacer::shared());
    EXPECT_EQ(MainPacer::shared().budget(), 0.004);
    bool ran = false;
    MainPacer::shared().enqueue([&] {
        EXPECT_TRUE(queue->isCurrent());
        ran = true;
    });
    queue->loop().runUntilIdle();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace bw
