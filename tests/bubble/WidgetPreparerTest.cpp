/*
 * Exercises the preparer, which builds a host on one of its serial queues ahead of use and gives
 * it to at most one taker. A test prepares through the fixture, publishes reports on the host's
 * own queue to make it ready, and then adopts it, discards it or lets it go. The readiness hook is
 * posted to the queue after the build, so it has to be in place before a report counts. The
 * preparer's counters are static and run on between tests, so they are compared with values read
 * beforehand.
 */
#include "WidgetSandbox/hosting/bubble/WidgetPreparer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <semaphore>
#include <set>
#include <thread>

#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"

namespace bw {
namespace {

class PreparableFake final : public PreparableHost {
public:
    explicit PreparableFake(SerialQueue& queue) : queue(queue) {}

    SerialQueue& queue;
    // Atomic because the host may be ended on its queue's thread while the test reads the count
    // from its own.
    std::atomic<int> destroyed{0};
    HostReport current;

    HostReport diagnostics() const override { return current; }
    void setOnChangeOnExecutor(std::function<void(const HostReport&)> onChange) override {
        onChange_ = std::move(onChange);
    }
    void destroy() override { ++destroyed; }

    // Publishes a change on the host's queue and waits for it to be seen.
    void publish(const HostReport& d) {
        // The report is stored and the hook called on the queue where the hook was installed, so
        // the two do not race.
        queue.sync([&] {
            current = d;
            if (onChange_) onChange_(d);
        });
    }

private:
    std::function<void(const HostReport&)> onChange_;
};

class WidgetPreparerTest : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<PreparableFake>> hosts;
    bool failHost = false;
    // Whether each host was built on the queue it is bound to.
    std::vector<bool> builtOnItsQueue;
    // Runs on the queue while the host is built (before `prepare` posts anything there).
    std::function<void(SerialQueue&)> whileBuilding;

    // Fresh preparer settings with a source of shells, for each test.
    SettingsScope<WidgetPreparer::Settings> settings{
        WidgetPreparer::Settings{[](double, double) { return std::make_shared<int>(1); }}};

    // `settle`: wait until the readiness hook is in place.
    std::shared_ptr<WidgetPrepared> prepare(bool tracked = false, bool settle = true) {
        auto p = WidgetPreparer::prepare(320, WidgetTheme::fromScheme("dark"),
                                         [this](const std::shared_ptr<void>& shell, SerialQueue& queue)
                                             -> std::shared_ptr<PreparableHost> {
                                             EXPECT_TRUE(shell);
                                             builtOnItsQueue.push_back(queue.isCurrent());
                                             if (whileBuilding) whileBuilding(queue);
                                             if (failHost) return nullptr;
                                             hosts.push_back(std::make_shared<PreparableFake>(queue));
                                             return hosts.back();
                                         },
                                         tracked);
        // The hook sits in the serial queue behind the build, so an empty turn returns after it
        // has run. A test that blocks the queue must pass settle as false, or this would wait for
        // a release that comes later on the same thread.
        if (p && settle) hosts.back()->queue.sync([] {});
        return p;
    }
};

TEST_F(WidgetPreparerTest, NoShellOrNoHostMeansNoPreparation) {
    const auto started = WidgetPreparer::started();
    {
        SettingsScope noShells(WidgetPreparer::Settings{[](double, double) { return nullptr; }});
        EXPECT_EQ(prepare(), nullptr);
        EXPECT_EQ(WidgetPreparer::started(), started);
        EXPECT_TRUE(hosts.empty());
    }

    failHost = true;
    EXPECT_EQ(prepare(), nullptr);
    // A missing shell ends the attempt before it counts as started; a missing host is found out
    // later, so that attempt counts.
    EXPECT_EQ(WidgetPreparer::started(), started + 1);
}

TEST_F(WidgetPreparerTest, HostsAreBuiltOnTheQueuesTheyAreBoundTo) {
    std::set<std::string> queues;
    for (int i = 0; i < 4; ++i) {
        auto p = prepare();
        ASSERT_TRUE(p);
        queues.insert(hosts.back()->queue.name());
        p->discard();
    }
    EXPECT_EQ(builtOnItsQueue, std::vector<bool>(4, true));
    EXPECT_EQ(queues.size(), 2u);
}

// The caller lets go of a preparation whose readiness hook has not run yet on its busy queue.
TEST_F(WidgetPreparerTest, LettingGoWhileTheQueueIsBusyLosesNothing) {
    for (bool discard : {true, false}) {
        SCOPED_TRACE(discard ? "discarded" : "dropped");
        std::binary_semaphore release{0};
        // The build is running on this queue, so the blocker lands behind it and ahead of the
        // readiness hook, which prepare posts afterwards. The hook therefore cannot run until the
        // release below.
        whileBuilding = [&](SerialQueue& queue) { queue.async([&] { release.acquire(); }); };
        auto p = prepare(true, false);
        whileBuilding = nullptr;
        ASSERT_TRUE(p);
        auto host = hosts.back();
        const auto outstanding = WidgetPreparer::outstandingCount();
        if (discard) p->discard();
        std::weak_ptr<WidgetPrepared> weak = p;
        p.reset();
        release.release();
        // Waits for the blocker and the hook to finish, which also has to happen before the
        // semaphore goes out of scope.
        host->queue.sync([] {});
        // A discarded one ends its host once and leaves the tables; a dropped tracked one stays
        // there, alive and still reporting readiness, until adopted or evicted.
        EXPECT_EQ(host->destroyed, discard ? 1 : 0);
        EXPECT_EQ(WidgetPreparer::outstandingCount(), outstanding - (discard ? 1 : 0));
        auto kept = weak.lock();
        ASSERT_EQ(kept != nullptr, !discard);
        if (kept) {
            host->publish({60, true, 3.0, false});
            EXPECT_TRUE(kept->wait(10));
            EXPECT_EQ(kept->height(), 60);
            kept->discard();
            EXPECT_EQ(host->destroyed, 1);
        }
    }
}

TEST_F(WidgetPreparerTest, SeventeenthTrackedEvictsTheFirst) {
    for (bool adoptFirst : {false, true}) {
        const auto evicted = WidgetPreparer::evicted();
        const auto outstanding = WidgetPreparer::outstandingCount();
        hosts.clear();
        std::vector<std::shared_ptr<WidgetPrepared>> prepared;
        for (int i = 0; i < 16; ++i) prepared.push_back(prepare(true));
        // Adopted but not yet reported through adopted(), so it still counts as outstanding and is
        // still the oldest. Its eviction brings 17 back to 16 but must not end the host, which
        // belongs to the adopter now.
        if (adoptFirst) {
            ASSERT_EQ(prepared.front()->adopt(), hosts.front());
        }
        EXPECT_EQ(WidgetPreparer::outstandingCount(), outstanding + 16);
        EXPECT_EQ(WidgetPreparer::evicted(), evicted);
        prepared.push_back(prepare(true));
        EXPECT_EQ(WidgetPreparer::evicted(), evicted + 1);
        EXPECT_EQ(WidgetPreparer::outstandingCount(), outstanding + 16);
        EXPECT_EQ(hosts.front()->destroyed, adoptFirst ? 0 : 1) << adoptFirst;
        EXPECT_EQ(hosts[1]->destroyed, 0);
        EXPECT_EQ(prepared.front()->adopt(), nullptr);
        for (auto& p : prepared) p->discard();
        EXPECT_EQ(WidgetPreparer::outstandingCount(), outstanding);
    }
}

TEST_F(WidgetPreparerTest, LimitZeroEvictsTheNewOneItself) {
    WidgetPreparer::setOutstandingLimit(0);
    auto p = prepare(true);
    ASSERT_TRUE(p);
    // With no room at all, the preparation is evicted before prepare returns it. isAdopted() is
    // true because the eviction claimed it, not because anyone holds the host.
    EXPECT_TRUE(p->isAdopted());
    EXPECT_EQ(p->adopt(), nullptr);
    EXPECT_EQ(hosts.back()->destroyed, 1);
}

TEST_F(WidgetPreparerTest, AdoptAndDiscardExcludeEachOther) {
    auto a = prepare(true);
    const auto outstanding = WidgetPreparer::outstandingCount();
    EXPECT_EQ(a->adopt(), hosts[0]);
    // adopt() claims the host but leaves it counted; this call takes it off the outstanding ones.
    WidgetPreparer::adopted(*a);
    EXPECT_EQ(WidgetPreparer::outstandingCount(), outstanding - 1);
    a->discard();
    EXPECT_EQ(hosts[0]->destroyed, 0);

    auto b = prepare();
    b->discard();
    b->discard();
    EXPECT_EQ(hosts[1]->destroyed, 1);
    EXPECT_EQ(b->adopt(), nullptr);
}

TEST_F(WidgetPreparerTest, QueuesAreUsedInTurn) {
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) names.push_back(WidgetPreparer::nextQueue().name());
    EXPECT_EQ(names[0], names[2]);
    EXPECT_EQ(names[1], names[3]);
    EXPECT_NE(names[0], names[1]);
    // Compared as a set, because the turn may start at either queue after other tests.
    EXPECT_EQ((std::set<std::string>(names.begin(), names.end())),
              (std::set<std::string>{"widget.prepare.0", "widget.prepare.1"}));
    WidgetPreparer::setQueueCount(5);  // too late: the queues exist
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(WidgetPreparer::nextQueue().name().starts_with("widget.prepare."));
    // Six turns in a row would meet a third queue if one had been added.
    std::set<std::string> later;
    for (int i = 0; i < 6; ++i) later.insert(WidgetPreparer::nextQueue().name());
    EXPECT_EQ(later.size(), 2u);
}

TEST_F(WidgetPreparerTest, ReadyOnceRenderedWithContentOrDead) {
    struct Case {
        const char* name;
        std::vector<HostReport> reports;
        bool ready;
        double height;
    };
    // Ready means rendered with content, or dead. A report of height 0 does not erase an earlier
    // height: 80, 150 and then 0 leaves 150.
    const Case cases[] = {
        {"nothing yet", {}, false, 0},
        {"content before rendering", {{120, false, 40.0, false}}, false, 120},
        {"rendered without content", {{0, true, std::nullopt, false}}, false, 0},
        {"content, then rendered", {{120, false, 40.0, false}, {0, true, 40.0, false}}, true, 120},
        {"dead", {{0, false, std::nullopt, true}}, true, 0},
        {"height follows the last positive report",
         {{80, true, 10.0, false}, {150, true, 10.0, false}, {0, true, 10.0, false}}, true, 150},
    };
    for (const auto& c : cases) {
        auto p = prepare();
        for (const auto& r : c.reports) hosts.back()->publish(r);
        EXPECT_EQ(p->isReady(), c.ready) << c.name;
        EXPECT_EQ(p->readyLatency().has_value(), c.ready) << c.name;
        EXPECT_EQ(p->height(), c.height) << c.name;
        EXPECT_EQ(p->wait(0), c.ready) << c.name;
    }
}

TEST_F(WidgetPreparerTest, ReadinessReleasesEveryWaiterAndReachesTheMainQueue) {
    auto queue = std::dynamic_pointer_cast<RunLoopMainQueue>(MainQueue::shared());
    ASSERT_TRUE(queue);
    auto p = prepare();
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    // The waiters may begin before or after the report; both must be let through, a late one
    // without waiting.
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (p->wait(60)) ++released;
        });
    int calls = 0;
    p->setOnReady([&](const std::shared_ptr<WidgetPrepared>& ready) {
        EXPECT_EQ(ready, p);
        EXPECT_TRUE(isMainThread());
        ++calls;
    });
    hosts.back()->publish({100, true, 5.0, false});
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released, 2);
    EXPECT_TRUE(p->wait(0));
    // The callback was posted to the main queue, so calls stays 0 until this thread runs the loop,
    // and a plain int is enough for it.
    queue->loop().runUntilIdle();
    EXPECT_EQ(calls, 1);

    // A callback set after readiness still runs, on the main queue.
    int late = 0;
    p->setOnReady([&](const std::shared_ptr<WidgetPrepared>&) { ++late; });
    EXPECT_EQ(late, 0);
    queue->loop().runUntilIdle();
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace bw
