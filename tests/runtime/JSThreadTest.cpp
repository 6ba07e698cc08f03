#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/runtime/JSThread.h"

namespace bw {
namespace {

// Holds a JSThread busy until released, so that later posts queue up behind it.
class Gate {
public:
    void holdOn(JSThread& thread) {
        auto released = release_.get_future().share();
        thread.async([this, released] {
            held_.set_value();
            released.wait();
        });
        held_.get_future().wait();
    }
    void open() { release_.set_value(); }

private:
    std::promise<void> held_;
    std::promise<void> release_;
};

}  // namespace

TEST(JSThread, RunsOnItsOwnThreadWithFullNameAndStack) {
    JSThread thread("widget.validator.3");
    EXPECT_EQ(thread.name(), "widget.validator.3");
    EXPECT_EQ(thread.qos(), QualityOfService::userInitiated);
    EXPECT_FALSE(thread.isCurrent());
    struct Seen {
        bool current;
        std::string kernelName;
        std::size_t stack;
    };
    Seen seen = thread.sync([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attributes;
        std::size_t stack = 0;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return Seen{thread.isCurrent(), name, stack};
    });
    EXPECT_TRUE(seen.current);
    EXPECT_EQ(seen.kernelName, "widget.validato");
    EXPECT_GE(seen.stack, JSThread::stackSize);
    static_assert(JSThread::jsStackLimit < JSThread::stackSize);
    thread.stop();
}

TEST(JSThread, BoxedEngineThreadsGetTheBoxHostStack) {
    JSThread thread("widget.sandbox", QualityOfService::userInitiated, nullptr, JSThread::boxedStackSize);
    std::size_t stack = thread.sync([] {
        pthread_attr_t attributes;
        std::size_t size = 0;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        return size;
    });
    EXPECT_GE(stack, JSThread::boxedStackSize);
    thread.stop();
}

TEST(JSThread, BlocksPostedFromTheStartRunInOrder) {
    // Posted at once after creation, so the first ones arrive before the thread has started.
    JSThread thread("widget.sandbox");
    std::vector<int> ran;
    for (int i = 0; i < 2000; ++i) thread.async([&ran, i] { ran.push_back(i); });
    thread.sync([] {});
    ASSERT_EQ(ran.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ran[i], i);
    thread.stop();
}

TEST(JSThread, SyncAcrossThreadsAndInlineOnItself) {
    JSThread thread("widget.sandbox");
    EXPECT_EQ(thread.sync([] { return std::string("answer"); }), "answer");
    EXPECT_THROW(thread.sync([]() -> int { throw std::runtime_error("script"); }), std::runtime_error);
    std::vector<std::string> order;
    thread.sync([&] {
        thread.async([&] { order.push_back("posted"); });
        // Inline: runs now, ahead of the block posted just before.
        order.push_back(thread.sync([] { return std::string("inline"); }));
    });
    thread.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"inline", "posted"}));
    thread.stop();
}

TEST(JSThread, StopEndsTheThreadAndLaterWorkNeverRuns) {
    // Stopped at once after creation: earlier blocks run, later ones never do.
    JSThread early("widget.sandbox");
    std::vector<std::string> ran;
    early.async([&] { ran.push_back("before"); });
    early.stop();
    early.async([&] { ran.push_back("after"); });
    EXPECT_THROW(early.sync([] { return 1; }), JSThread::Stopped);
    EXPECT_EQ(ran, (std::vector<std::string>{"before"}));

    // Stopped while running: posts and timers after the stop are released unrun.
    JSThread running("widget.sandbox");
    running.sync([] {});
    running.stop();
    auto captured = std::make_shared<int>(0);
    running.async([captured] { *captured = 1; });
    running.after(0, [captured] { *captured = 2; });
    EXPECT_THROW(running.sync([] {}), JSThread::Stopped);
    EXPECT_EQ(*captured, 0);
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(JSThread, ReleasingTheLastReferenceKeepsTheThreadWorking) {
    auto thread = std::make_unique<JSThread>("widget.validator");
    Gate gate;
    gate.holdOn(*thread);
    // Shared with the block, which may still run after a failed wait has ended the test.
    auto laterRan = std::make_shared<std::promise<void>>();
    auto ran = laterRan->get_future();
    thread->async([laterRan] { laterRan->set_value(); });
    auto scheduled = thread->after(0, [] {});
    thread->stop();
    thread.reset();
    gate.open();
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the block posted before stop() never ran once the object was released";
    scheduled->cancel();  // the owner's object is gone; cancelling is still safe
}

TEST(JSThread, AfterRunsNegativeAndNaNDelaysAtOnce) {
    JSThread thread("widget.sandbox");
    std::vector<std::string> fired;
    std::promise<void> done;
    thread.after(60, [&] { fired.push_back("minute"); });
    thread.after(-1, [&] { fired.push_back("negative"); });
    thread.after(std::nan(""), [&] { fired.push_back("nan"); });
    thread.after(0.001, [&] {
        fired.push_back("1ms");
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(fired, (std::vector<std::string>{"negative", "nan", "1ms"}));
    thread.stop();
}

TEST(JSThread, CancelBeforeArmingAfterArmingAndAfterFiring) {
    JSThread thread("widget.sandbox");

    // Before arming: the arming block finds the flag, creates no timer and drops the block.
    Gate gate;
    gate.holdOn(thread);
    auto neverArmed = std::make_shared<int>(0);
    auto first = thread.after(0, [neverArmed] { *neverArmed = 1; });
    first->cancel();
    std::promise<void> control;
    thread.after(0, [&] { control.set_value(); });
    gate.open();
    control.get_future().wait();
    EXPECT_EQ(*neverArmed, 0);
    EXPECT_EQ(neverArmed.use_count(), 1);

    // Armed, cancelled from another thread: the timer is invalidated and its block released.
    auto armed = std::make_shared<int>(0);
    auto second = thread.after(30, [armed] { *armed = 1; });
    thread.sync([] {});
    EXPECT_EQ(armed.use_count(), 2);
    second->cancel();
    second->cancel();
    thread.sync([] {});
    EXPECT_EQ(armed.use_count(), 1);

    // Armed, cancelled on the thread itself: invalidated at once.
    auto local = std::make_shared<int>(0);
    auto third = thread.after(30, [local] { *local = 1; });
    long countAfterCancel = thread.sync([&] {
        third->cancel();
        return local.use_count();
    });
    EXPECT_EQ(countAfterCancel, 1);

    // After firing: nothing changes.
    std::promise<void> fired;
    auto fourth = thread.after(0, [&] { fired.set_value(); });
    fired.get_future().wait();
    fourth->cancel();
    thread.sync([] {});
    thread.stop();
}

}  // namespace bw
