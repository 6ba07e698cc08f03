#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"

namespace bw {

TEST(SerialQueue, RunsBlocksInOrderOnItsWorker) {
    std::vector<int> ran;
    std::atomic<bool> offCaller{true};
    auto caller = std::this_thread::get_id();
    {
        SerialQueue queue("test.serial");
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 50; ++i) {
            queue.async([&, i] {
                if (std::this_thread::get_id() == caller || !queue.isCurrent()) offCaller = false;
                ran.push_back(i);
            });
        }
    }  // destruction runs what was posted
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_TRUE(offCaller);
}

TEST(SerialQueue, SyncAnswersValuesAndErrorsAndRunsInlineOnItself) {
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return std::string("value"); }), "value");
    int touched = 0;
    queue.sync([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // From one of its own blocks a sync runs inline instead of deadlocking.
    int nested = queue.sync([&] { return queue.sync([] { return 7; }) + 1; });
    EXPECT_EQ(nested, 8);
}

TEST(SerialQueue, DelayedItemsRunByDeadlineAndCancelledOnesNever) {
    SerialQueue queue("test.after");
    std::vector<std::string> ran;
    std::promise<void> done;
    // Held busy while arming, so that no deadline passes before the cancel below.
    std::promise<void> held, release;
    queue.async([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    queue.asyncAfter(0.020, [&] {
        ran.push_back("20ms");
        done.set_value();
    });
    auto cancelled = queue.asyncAfter(0.010, [&] { ran.push_back("cancelled"); });
    queue.asyncAfter(-5, [&] { ran.push_back("negative"); });
    auto item = WorkItem::make([&] { ran.push_back("item"); });
    queue.asyncAfter(0.005, item);
    cancelled->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
    release.set_value();
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "item", "20ms"}));
    // A work item runs once even when posted twice.
    queue.async(item);
    queue.sync([] {});
    EXPECT_EQ(ran.size(), 3u);
}

TEST(SerialQueue, DestroyedFromItsOwnBlockDoesNotDeadlock) {
    auto queue = std::make_unique<SerialQueue>("test.self");
    std::promise<void> done;
    SerialQueue* raw = queue.get();
    raw->async([&queue, &done] {
        queue.reset();
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(queue, nullptr);
}

TEST(SerialQueue, GlobalQueuesRunWork) {
    for (auto qos : {QualityOfService::utility, QualityOfService::userInitiated, QualityOfService::background}) {
        SerialQueue& q = SerialQueue::global(qos);
        EXPECT_EQ(q.qos(), qos);
        EXPECT_EQ(q.sync([&] { return q.isCurrent(); }), true);
    }
    EXPECT_EQ(&SerialQueue::global(QualityOfService::utility), &SerialQueue::global(QualityOfService::utility));
}

}  // namespace bw
