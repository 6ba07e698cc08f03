#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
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

TEST(SerialQueue, TimersRunByDeadlineAndCancelledOnesNever) {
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
    auto last = queue.after(0.020, [&] {
        ran.push_back("20ms");
        done.set_value();
    });
    auto cancelled = queue.after(0.010, [&] { ran.push_back("cancelled"); });
    queue.after(-5, [&] { ran.push_back("negative"); });
    queue.after(0.005, [&] { ran.push_back("5ms"); });
    cancelled->cancel();
    release.set_value();
    done.get_future().wait();
    last->cancel();  // after firing: changes nothing
    queue.sync([] {});
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "5ms", "20ms"}));
}

// The delay counts from the call, not from when the busy queue reaches the arming: a watchdog
// armed from another thread must not be pushed back by the work ahead of it.
TEST(SerialQueue, TimerDelayCountsFromTheCall) {
    ManualClock clock;
    SerialQueue queue("test.clock", QualityOfService::defaultClass, &clock);
    std::promise<void> held, release, fired;
    queue.async([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    queue.after(5, [&] { fired.set_value(); });
    clock.advance(5);
    release.set_value();
    // A hang guard, not a timing: counted from the arming the timer would never come due.
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Moving a manual clock wakes the queues timed by it; waiting until they are idle covers what the
// due timers set off, across queues, and nothing that is not due yet.
TEST(SerialQueue, WaitUntilIdleAfterAManualClockMovesSeesWhatBecameDue) {
    ManualClock clock;
    SerialQueue first("test.first", QualityOfService::defaultClass, &clock);
    SerialQueue second("test.second", QualityOfService::defaultClass, &clock);
    std::mutex lock;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        std::lock_guard guard(lock);
        ran.push_back(std::move(what));
    };
    auto noted = [&] {
        std::lock_guard guard(lock);
        return ran;
    };
    first.after(3600, [&] {
        note("timer");
        second.async([&] {
            second.after(0, [&] {
                note("second");
                first.async([&] { note("back"); });
            });
        });
    });
    first.after(7200, [&] { note("later"); });
    ASSERT_TRUE(clock.waitUntilIdle());
    clock.advance(3599);
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_TRUE(noted().empty());
    clock.advance(1);
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(noted(), (std::vector<std::string>{"timer", "second", "back"}));

    // A queue that stays busy is not idle.
    std::promise<void> release;
    first.async([done = release.get_future().share()] { done.wait(); });
    EXPECT_FALSE(clock.waitUntilIdle(0.05));
    release.set_value();
    EXPECT_TRUE(clock.waitUntilIdle());
    clock.setTime(clock.mediaTime() + 3600);
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(noted().back(), "later");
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
