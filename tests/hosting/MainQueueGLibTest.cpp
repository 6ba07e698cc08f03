/*
 * Posts blocks to the GLib main queue and turns the default main context by hand, since a posted
 * block waits until the test's thread iterates that context. Blocks write to the test's locals by
 * reference, so a test that posts any waits for them through runMainUntil before it checks
 * results. Together the cases cover order, posting from other threads, delays, thread identity and
 * the shared instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "tests/hosting/MainLoop.h"

namespace bw {
namespace {

using test::runMainUntil;

TEST(MainQueueGLib, BlocksRunInPostingOrderAndNeverInline) {
    auto queue = MainQueueGLib::make();
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        queue->async([&, i] {
            order.push_back(i);
            // Posted while draining: after the rest of this turn's blocks, never inline.
            if (i == 1) queue->async([&] { order.push_back(10); });
        });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 6; }));
    // Block 1 posts 10 while 2, 3 and 4 still wait, so 10 comes last; run inline it would give 0,
    // 1, 10, 2, 3, 4.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 10}));
}

TEST(MainQueueGLib, EachThreadKeepsItsOrderAndRunsOnTheMainThread) {
    auto queue = MainQueueGLib::make();
    std::mutex lock;
    std::vector<std::pair<int, int>> seen;
    std::atomic<int> offMain{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                queue->async([&, t, i] {
                    if (!queue->isCurrent()) ++offMain;
                    std::lock_guard guard(lock);
                    seen.emplace_back(t, i);
                });
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(runMainUntil([&] {
        std::lock_guard guard(lock);
        return seen.size() == 200;
    }));
    EXPECT_EQ(offMain, 0);
    std::vector<int> next(4, 0);
    // Threads may interleave freely, so only the order within each is checked: next[t] is the
    // number due from thread t, and 0, 1, 3 would fail at 3, where 2 was due.
    for (auto [t, i] : seen) EXPECT_EQ(i, next[size_t(t)]++) << "thread " << t;
}

TEST(MainQueueGLib, TimersFireByDeadlineAndOddDelaysCountAsZero) {
    auto queue = MainQueueGLib::make();
    std::vector<std::string> order;
    // Posted first, so plain posting order would put it in front; only the delay can make it last.
    queue->asyncAfter(0.03, [&] { order.push_back("late"); });
    queue->asyncAfter(-1, [&] { order.push_back("negative"); });
    queue->asyncAfter(std::nan(""), [&] { order.push_back("nan"); });
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order.back(), "late");
}

TEST(MainQueueGLib, IsCurrentOnlyOnTheMainThread) {
    auto queue = MainQueueGLib::make();
    EXPECT_TRUE(queue->isCurrent());
    bool elsewhere = true;
    std::thread([&] { elsewhere = queue->isCurrent(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(MainQueueGLib, InstallMakesItTheSharedQueue) {
    auto installed = MainQueueGLib::install();
    EXPECT_EQ(MainQueue::shared(), installed);
    bool ran = false;
    MainQueue::shared()->async([&] { ran = true; });
    EXPECT_FALSE(ran);
    ASSERT_TRUE(runMainUntil([&] { return ran; }));
}

}  // namespace
}  // namespace bw
