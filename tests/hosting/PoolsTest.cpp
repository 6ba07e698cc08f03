#include <gtest/gtest.h>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "platform/ProcessSettings.h"
#include "tests/hosting/HostTestSupport.h"

namespace bw {
namespace {

using test::runMainPending;
using test::runMainUntil;

const auto poolsMainQueue = MainQueueGLib::install();

// Counts the fixture engines it makes; shared with the maker, since a refill a test leaves posted
// may run after the test.
// Keeps the engines it made so that each is released on its own thread and waited for at the end:
// a process ending while an engine thread still frees its context would count as a leak.
struct EngineLog {
    std::shared_ptr<size_t> made = std::make_shared<size_t>(0);
    std::shared_ptr<std::vector<std::shared_ptr<SandboxEngine>>> engines =
        std::make_shared<std::vector<std::shared_ptr<SandboxEngine>>>();

    ~EngineLog() {
        for (auto& engine : *engines) test::releaseOnItsThread(std::move(engine));
    }

    EnginePool::EngineMaker maker() {
        return [made = made, engines = std::weak_ptr(engines)](std::shared_ptr<const SandboxResources> resources,
                                                                const std::set<std::string>& features,
                                                                QuickJSBackend backend) {
            ++*made;
            auto engine = SandboxEngineRoute::make(std::move(resources), features, backend);
            if (auto kept = engines.lock()) kept->push_back(engine);
            return engine;
        };
    }
};

TEST(EnginePool, PrewarmFillsAtOnceOnTheCallingThread) {
    EngineLog log;
    auto pool = EnginePool::make(test::fixtureResources(), log.maker());
    pool->prewarm(2);
    EXPECT_EQ(pool->count(), 2);
    EXPECT_EQ(pool->created(), 2);
    pool->prewarm(1);  // never lowers the target
    EXPECT_EQ(pool->targetSize(), 2);
    pool->drain();
}

TEST(EnginePool, TakesOnlyMatchingEnginesAndCountsEveryTake) {
    struct Case {
        std::set<std::string> features;
        QuickJSBackend backend;
        bool hit;
    };
    const Case cases[] = {
        {{"binaryOps"}, QuickJSBackend::native, true},
        {{"binaryOps"}, QuickJSBackend::boxed, false},
        {{}, QuickJSBackend::native, false},
        {{"binaryOps", "canvasWords"}, QuickJSBackend::native, false},
    };
    for (const auto& c : cases) {
        EngineLog log;
        auto pool = EnginePool::make(test::fixtureResources(), log.maker());
        pool->setBackend(QuickJSBackend::native);
        pool->setFeatures({"binaryOps"});
        pool->prewarm(1);
        auto engine = pool->take(c.features, c.backend);
        EXPECT_EQ(engine != nullptr, c.hit);
        EXPECT_EQ(pool->taken(), 1);
        EXPECT_EQ(pool->hits(), c.hit ? 1 : 0);
        // A miss leaves the pool at its target: no refill is made.
        runMainPending();
        EXPECT_EQ(pool->created(), c.hit ? 2 : 1);
        EXPECT_EQ(pool->count(), 1);
        pool->drain();
    }
}

TEST(EnginePool, ChangingFeaturesReplacesIdleEngines) {
    EngineLog log;
    auto pool = EnginePool::make(test::fixtureResources(), log.maker());
    pool->setFeatures({"binaryOps"});
    pool->prewarm(2);
    pool->setFeatures({"binaryOps", "canvasWords"});
    EXPECT_EQ(pool->created(), 4);
    EXPECT_EQ(pool->count(), 2);
    EXPECT_FALSE(pool->take({"binaryOps"}, pool->backend()));
    EXPECT_TRUE(pool->take({"binaryOps", "canvasWords"}, pool->backend()));
    pool->setFeatures({"canvasWords", "binaryOps"});  // the same set
    EXPECT_EQ(*log.made, 4u);
    pool->drain();
}

TEST(EnginePool, DrainedPoolRefillsOnlyAfterTheNextTake) {
    EngineLog log;
    auto pool = EnginePool::make(test::fixtureResources(), log.maker());
    pool->prewarm(1);
    pool->drain();
    runMainPending();
    EXPECT_EQ(pool->count(), 0);
    EXPECT_EQ(pool->targetSize(), 1);
    EXPECT_FALSE(pool->take({"x"}, pool->backend()));
    EXPECT_EQ(pool->count(), 0);  // refills on the main queue, not inline
    ASSERT_TRUE(runMainUntil([&] { return pool->count() == 1; }));
    pool->drain();
}

// Engines made in process before the application routes engines through the service are never
// handed out after (nor those made through it after it stops).
TEST(EnginePool, EnginesOfTheRouteBeforeAreEndedNotHandedOut) {
    EngineLog log;
    auto pool = EnginePool::make(test::fixtureResources(), log.maker());
    pool->prewarm(1);
    auto watcher = std::make_shared<test::RecordingDelegate>();
    log.engines->back()->setDelegate(watcher);
    {
        // The fixture maker ignores the factory; what matters is that a route through a service is set.
        SettingsScope route(SandboxEngineRoute::Settings{
            [](const std::set<std::string>&, QuickJSBackend) -> std::shared_ptr<SandboxEngine> { return nullptr; }});
        EXPECT_FALSE(pool->take(pool->features(), pool->backend()));
    }
    EXPECT_EQ(pool->hits(), 0);
    EXPECT_EQ(pool->count(), 0);
    EXPECT_TRUE(watcher->waitUntil([&] { return !watcher->deaths().empty(); }));
    EXPECT_EQ(watcher->deaths(), std::vector<std::string>{"terminated"});
    pool->prewarm(1);
    EXPECT_EQ(pool->count(), 1);  // the route changed back: the refill made a fresh one
    EXPECT_EQ(pool->created(), 2);
    pool->drain();
}

struct ValidatorLog {
    WidgetValidatorMaker maker() {
        return [](std::string_view, std::shared_ptr<const SandboxResources>, std::shared_ptr<JSThread> thread,
                  WidgetValidator::Diagnostic onDiag) {
            return std::make_shared<test::PassValidator>(std::move(thread), std::move(onDiag));
        };
    }
};

TEST(ValidatorPool, TakeResetsForAnyThemeButLight) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {{"dark", {"dark"}}, {"light", {}}};
    for (const auto& [theme, resets] : cases) {
        ValidatorLog log;
        auto pool = ValidatorPool::make(test::fixtureResources(), log.maker());
        pool->prewarm(1);
        auto validator = std::dynamic_pointer_cast<test::PassValidator>(pool->take(theme));
        ASSERT_TRUE(validator);
        validator->thread()->sync([] {});
        EXPECT_EQ(validator->resets, resets) << theme;
        EXPECT_EQ(pool->hits(), 1);
    }
}

TEST(ValidatorPool, RecycleReadmitsWhileThereIsRoom) {
    struct Case {
        int64_t target;
        int recycles;
        int64_t expectedIdle;
    };
    const Case cases[] = {{0, 1, 1}, {0, 3, 1}, {2, 3, 4}, {2, 1, 3}};
    for (const auto& c : cases) {
        ValidatorLog log;
        auto pool = ValidatorPool::make(test::fixtureResources(), log.maker());
        pool->prewarm(c.target);
        for (int i = 0; i < c.recycles; ++i) {
            auto extra = log.maker()("light", nullptr, nullptr, nullptr);
            pool->recycle(extra);
            extra->thread()->sync([] {});  // readmitted before the next room test
        }
        EXPECT_EQ(pool->count(), c.expectedIdle) << c.target << " " << c.recycles;
        EXPECT_EQ(pool->recycled(), c.expectedIdle - c.target);
    }
}

}  // namespace
}  // namespace bw
