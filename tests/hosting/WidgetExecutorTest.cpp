/*
 * Checks on which thread and in what order a WidgetExecutor runs the blocks handed to it, both on
 * a queue of its own and on the main loop. Blocks append to a Journal from whichever thread runs
 * them, while the test pumps the main loop until the expected number of entries is in, then
 * compares order and thread. Where order matters, a Gate first occupies the queue's worker, so
 * that the submissions are all waiting before the first of them can run. Tests that depend on the
 * stay-off-main setting pin it with a scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetExecutor.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"
#include "tests/hosting/MainLoop.h"

namespace bw {
namespace {

using test::runMainUntil;

// Before anything reads the shared main queue (the pacer keeps the first one it sees).
const auto mainQueue = MainQueueGLib::install();

// Records entries from any thread, with whether each ran on the main thread.
struct Journal {
    std::mutex lock;
    // Guarded by the lock and grown together with onMain, so index i in both describes the same
    // block.
    std::vector<std::string> entries;
    std::vector<bool> onMain;

    void add(std::string entry) {
        std::lock_guard guard(lock);
        entries.push_back(std::move(entry));
        onMain.push_back(isMainThread());
    }
    // Takes the lock because the main thread polls this while a queue's worker may be adding.
    size_t size() {
        std::lock_guard guard(lock);
        return entries.size();
    }
};

// Holds the queue's worker until released, so work piles up behind it.
struct Gate {
    // One-shot: a second get_future or set_value throws, so a Gate serves one block and one
    // release.
    std::promise<void> open;
    void block(WidgetExecutor& executor) {
        // The block owns its share of the future, so its wait doesn't reach back into the Gate.
        auto opened = std::make_shared<std::shared_future<void>>(open.get_future().share());
        executor.async([opened] { opened->wait(); });
    }
    void release() { open.set_value(); }
};

// Fresh hosting settings whose executors stay off the main thread, or not.
HostingSettings stayingOffMain(bool on) {
    HostingSettings settings;
    settings.stayOffMain = on;
    return settings;
}

TEST(WidgetExecutor, PacedBlocksOnAQueueRunInOneDrainInOrder) {
    auto executor = WidgetExecutor::make(WidgetExecutor::makeQueue("widget.test"));
    Journal journal;
    Gate gate;
    gate.block(*executor);
    for (int i = 0; i < 10; ++i) executor->paced([&, i] { journal.add("p" + std::to_string(i)); });
    // Submitted last through the other entry point: it must come after all ten paced blocks, which
    // makes eleven entries.
    executor->async([&] { journal.add("after"); });
    gate.release();
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 11; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back("p" + std::to_string(i));
    expected.push_back("after");
    // Read without the lock: the count has been reached, so every block submitted here has already
    // added its entry.
    EXPECT_EQ(journal.entries, expected);
}

TEST(WidgetExecutor, UrgentRunsBeforeQueuedPacedAndAsyncWork) {
    auto executor = WidgetExecutor::make(WidgetExecutor::makeQueue("widget.test"));
    Journal journal;
    Gate gate;
    gate.block(*executor);
    executor->paced([&] { journal.add("paced"); });
    executor->async([&] { journal.add("async"); });
    // Submitted third but expected first; only the gate's block, already ahead of it, holds it
    // back.
    executor->urgent([&] { journal.add("urgent"); });
    gate.release();
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 3; }));
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"urgent", "paced", "async"}));
}

TEST(WidgetExecutor, MoveToMainKeepsQueuedWorkFirstAndReroutesLaterWork) {
    SettingsScope off(stayingOffMain(false));
    auto executor = WidgetExecutor::make(WidgetExecutor::makeQueue("widget.test"));
    Journal journal;
    Gate gate;
    gate.block(*executor);
    executor->async([&] { journal.add("queued"); });
    executor->moveToMain([&] { journal.add("moved"); });
    // The move waits its turn behind the gate and the queued block, so the executor still counts
    // as off main here.
    EXPECT_FALSE(executor->isMain());
    gate.release();
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 2; }));
    EXPECT_TRUE(executor->isMain());
    executor->paced([&] { journal.add("paced"); });
    executor->urgent([&] { journal.add("urgent"); });
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 4; }));
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"queued", "moved", "paced", "urgent"}));
    // "queued" ran on the worker before the switch; the two blocks submitted after it went to the
    // main thread.
    EXPECT_EQ(journal.onMain, (std::vector<bool>{false, true, true, true}));
}

TEST(WidgetExecutor, MoveToMainWhileStayingOffMainOnlyRunsTheBlockOnMain) {
    SettingsScope on(stayingOffMain(true));
    auto executor = WidgetExecutor::make(WidgetExecutor::makeQueue("widget.test"));
    Journal journal;
    executor->moveToMain([&] { journal.add("moved"); });
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 1; }));
    EXPECT_TRUE(journal.onMain[0]);
    // The block visited the main thread, but the executor didn't move, so the async block below
    // runs off main again.
    EXPECT_FALSE(executor->isMain());
    executor->async([&] { journal.add("async"); });
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 2; }));
    EXPECT_FALSE(journal.onMain[1]);
}

TEST(WidgetExecutor, DelayedWorkFollowsAMoveToMain) {
    SettingsScope off(stayingOffMain(false));
    auto executor = WidgetExecutor::make(WidgetExecutor::makeQueue("widget.test"));
    Journal journal;
    // The delay starts while the executor is on its queue and ends after the move; the block must
    // then run on main, after "moved".
    executor->after(0.05, [&] { journal.add("late"); });
    executor->moveToMain([&] { journal.add("moved"); });
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"moved", "late"}));
    EXPECT_EQ(journal.onMain, (std::vector<bool>{true, true}));
}

TEST(WidgetExecutor, DelayedWorkOfAGoneExecutorIsDropped) {
    Journal journal;
    auto queue = WidgetExecutor::makeQueue("widget.test");
    {
        // The inner scope holds the executor, so it is let go with its 0.01 delay normally still
        // pending, while the queue lives on.
        auto executor = WidgetExecutor::make(queue);
        executor->after(0.01, [&] { journal.add("late"); });
    }
    std::promise<void> later;
    // Set directly on the queue with a longer delay, 0.05 against 0.01, so once it fires the
    // dropped block's time has passed.
    queue->after(0.05, [&] { later.set_value(); });
    later.get_future().wait();
    // Waits for the queue once more, so a late block would have left its entry before the count is
    // read.
    queue->sync([] {});
    EXPECT_EQ(journal.size(), 0u);
}

TEST(WidgetExecutor, IsCurrentAnswersForTheCallersThread) {
    auto mainExecutor = WidgetExecutor::make();
    auto queueExecutor = WidgetExecutor::make(WidgetExecutor::makeQueue("widget.test"));
    EXPECT_TRUE(mainExecutor->isMain());
    EXPECT_TRUE(mainExecutor->isCurrent());
    EXPECT_FALSE(queueExecutor->isCurrent());
    // Carries both answers back from the worker; get() blocks the test until they are set, so the
    // captured references stay valid.
    std::promise<std::pair<bool, bool>> onQueue;
    queueExecutor->async([&] { onQueue.set_value({queueExecutor->isCurrent(), mainExecutor->isCurrent()}); });
    auto [queueCurrent, mainCurrent] = onQueue.get_future().get();
    EXPECT_TRUE(queueCurrent);
    EXPECT_FALSE(mainCurrent);
}

TEST(WidgetExecutor, MainExecutorPacesThroughTheMainLoopNeverInline) {
    auto executor = WidgetExecutor::make();
    Journal journal;
    executor->paced([&] { journal.add("paced"); });
    executor->async([&] { journal.add("async"); });
    // The main loop hasn't run since the two submissions, so an entry here would mean a block ran
    // inside the call.
    EXPECT_EQ(journal.size(), 0u);
    ASSERT_TRUE(runMainUntil([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.onMain, (std::vector<bool>{true, true}));
    bool ranInline = false;
    executor->moveToMain([&] { ranInline = true; });
    // Already on main, moveToMain runs its block before returning, unlike paced and async above.
    EXPECT_TRUE(ranInline);
}

TEST(WidgetExecutor, FirstStayOffMainValue) {
    struct Case {
        std::optional<std::string> environment;
        std::optional<bool> userDefault;
        bool expected;
    };
    // A set environment value wins over the user default, and the text "false" still yields true:
    // "0" with a default of true gives false. Unset, the user default decides, and with neither
    // the result is true.
    const Case cases[] = {
        {"0", std::nullopt, false}, {"1", std::nullopt, true},   {"false", std::nullopt, true},
        {"", false, true},          {"0", true, false},          {std::nullopt, false, false},
        {std::nullopt, true, true}, {std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WidgetExecutor::initialStayOffMain(c.environment, c.userDefault), c.expected)
            << c.environment.value_or("(unset)") << " / " << (c.userDefault ? (*c.userDefault ? "true" : "false") : "none");
}

}  // namespace
}  // namespace bw
