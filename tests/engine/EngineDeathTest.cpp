#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "BridgeTestSupport.h"
#include "EngineTestSupport.h"
#include "WidgetSandbox/engine/EngineWatchdog.h"
#include "WidgetSandbox/runtime/box/qjsbox_testing.h"

namespace bw::test {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

class EngineDeath : public ::testing::TestWithParam<QuickJSBackend> {};
INSTANTIATE_TEST_SUITE_P(Backends, EngineDeath, ::testing::ValuesIn(backendsOfThisBuild()), backendName);

TEST_P(EngineDeath, LimitsEndTheEngineWithTheirTexts) {
    const struct {
        int64_t memoryLimitBytes;
        double cpuLimitMs;
        const char* js;
        ::testing::Matcher<std::string> reason;
    } cases[] = {
        // The memory rows' CPU limits are not what they test: under ThreadSanitizer on a loaded machine,
        // filling 8 MB outlasted 500 ms.
        {8 << 20, 10000, "const a = []; for (;;) a.push(new Array(100000).fill(1));", "Memory limit exceeded (8 MB)"},
        // Small objects: the engine cannot make the error object either and throws null.
        {8 << 20, 10000, "const a = []; for (;;) a.push({x: 1});", "Memory limit exceeded (8 MB)"},
        {8 << 20, 50, "for (;;) {}", "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
        {8 << 20, 50, "Promise.resolve().then(() => { for (;;) {} })",
         "CPU limit exceeded: more than 50 ms of continuous execution (promise job)"},
        // Each job is short; the loop of them is not. The deadline may pass in a job or in the bundle's
        // end of tick between two batches of them.
        {8 << 20, 50, "(function again() { Promise.resolve().then(again); })()",
         ::testing::AnyOf("CPU limit exceeded: more than 50 ms of continuous execution (promise job)",
                          "CPU limit exceeded: more than 50 ms of continuous execution (endTick)")},
        // A stack-trace hook that loops: the builder lets the deadline's error through.
        {8 << 20, 50, "Error.prepareStackTrace = () => { for (;;) {} }; try { null.x; } catch (e) {}",
         "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
        // A built-in over a huge length meets the deadline like any loop, not the hang watchdog.
        {8 << 20, 50, "const a = []; a.length = 2 ** 32 - 1; a.sort();",
         "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
        {8 << 20, 50, "Array.prototype.reverse.call({length: 2 ** 53 - 1})",
         "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
        // Built-ins that made the deadline's error a rejection or a catchable error: the run is over
        // all the same, and what the script would do after it never happens.
        {8 << 20, 50, "new Promise(() => { for (;;) {} }); t.log('after')",
         "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
        {8 << 20, 50, "(async function* () { for (;;) {} })().next(); t.log('after')",
         "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
        {8 << 20, 50,
         "for (;;) { try { using a = {[Symbol.dispose]() { throw 1; }}; "
         "using b = {[Symbol.dispose]() { for (;;) {} }}; } catch (e) { t.log('caught'); } }",
         "CPU limit exceeded: more than 50 ms of continuous execution (event)"},
    };
    for (const auto& c : cases) {
        SandboxConfig config = testConfig();
        config.memoryLimitBytes = c.memoryLimitBytes;
        config.cpuLimitMs = c.cpuLimitMs;
        BootedEngine booted(config, GetParam());
        booted.run(c.js);
        booted.run("t.log('after')");
        EXPECT_THAT(booted.delegate->deaths(), ElementsAre(c.reason)) << c.js;
        EXPECT_THAT(booted.results(), IsEmpty()) << c.js;
        EXPECT_THAT(booted.delegate->logs("error"), IsEmpty()) << c.js;
    }
}

TEST_P(EngineDeath, AThrowingHandlerIsLoggedAndTheWidgetRunsOn) {
    BootedEngine booted(testConfig(), GetParam());
    booted.run("throw new Error('boom')");
    booted.run("t.log('still here')");
    auto errors = booted.delegate->logs("error");
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_THAT(errors[0], StartsWith("Uncaught Error: boom"));
    EXPECT_THAT(booted.results(), ElementsAre("still here"));
    EXPECT_THAT(booted.delegate->deaths(), IsEmpty());
}

// Only the runtime's record of running out of memory is the memory death: a script's own error in
// those words is an uncaught error like any other.
TEST_P(EngineDeath, AScriptsOwnOutOfMemoryErrorIsLoggedNotTheDeath) {
    const struct {
        const char* js;
        const char* error;
    } cases[] = {
        {"throw new Error('thumbnail cache: out of memory, falling back')",
         "Uncaught Error: thumbnail cache: out of memory, falling back"},
        {"throw new InternalError('out of memory')", "Uncaught InternalError: out of memory"},
        {"throw 'InternalError: out of memory'", "Uncaught InternalError: out of memory"},
        {"throw {name: 'InternalError', message: 'out of memory'}", "Uncaught InternalError: out of memory"},
        {"throw new RangeError('Out Of Memory')", "Uncaught RangeError: Out Of Memory"},
    };
    for (const auto& c : cases) {
        BootedEngine booted(testConfig(), GetParam());
        booted.run(c.js);
        booted.run("t.log('after')");
        const auto errors = booted.delegate->logs("error");
        ASSERT_THAT(errors, SizeIs(1)) << c.js;
        EXPECT_EQ(errors[0].substr(0, errors[0].find('\n')), c.error) << c.js;
        EXPECT_THAT(booted.results(), ElementsAre("after")) << c.js;
        EXPECT_THAT(booted.delegate->deaths(), IsEmpty()) << c.js;
    }
}

// The bundle reports what its guards catch as uncaught. Such a report in a run that met the memory
// limit is the memory death alone; a caught failure reported otherwise, or an uncaught report in a later
// run, is only logged.
TEST_P(EngineDeath, AnUncaughtReportAfterRunningOutOfMemoryIsTheMemoryDeath) {
    // The array goes with the function's frame, so the catch has room to report.
    const std::string fill = "try { (() => { const a = []; for (;;) a.push({x: 1}); })(); } catch (e) { ";
    const std::string uncaught = fill + "t.host('log', 'error:Uncaught ' + e); }";
    const std::string later = "t.host('log', 'error:Uncaught Error: later')";
    const std::string memory = "Memory limit exceeded (8 MB)";
    const struct {
        std::string first;
        std::string second;
        std::vector<std::string> errors;
        std::vector<std::string> deaths;
    } cases[] = {
        {uncaught, "t.log('after')", {}, {memory}},
        {"Promise.resolve().then(() => { " + uncaught + " });", "t.log('after')", {}, {memory}},
        {fill + "t.host('log', 'error:caught ' + e); }", "t.log('after')", {"caught null"}, {}},
        {fill + "}", later + "; t.log('after')", {"Uncaught Error: later"}, {}},
        // Each promise job is a run of its own.
        {"Promise.resolve().then(() => { " + fill + "} }); Promise.resolve().then(() => " + later + ");",
         "t.log('after')",
         {"Uncaught Error: later"},
         {}},
    };
    for (const auto& c : cases) {
        // Filling 8 MB can outlast the usual 500 ms of CPU under ThreadSanitizer on a loaded machine;
        // the CPU limit is not what this tests.
        SandboxConfig config = testConfig();
        config.cpuLimitMs = 10000;
        BootedEngine booted(config, GetParam());
        booted.run(c.first);
        booted.run(c.second);
        EXPECT_EQ(booted.delegate->deaths(), c.deaths) << c.first;
        EXPECT_EQ(booted.delegate->logs("error"), c.errors) << c.first;
        EXPECT_EQ(booted.results(), c.deaths.empty() ? std::vector<std::string>{"after"} : std::vector<std::string>{})
            << c.first;
    }
}

TEST(EngineDeath, StopReportsOneDeathWithTheFirstReason) {
    BootedEngine booted;
    booted.engine->stop("first");
    booted.engine->stop("second");
    booted.engine->terminate();
    booted.engine->event(jsEvent("t.log('ignored')"));
    booted.engine->setVisible(false);
    settle(*booted.engine);
    EXPECT_THAT(booted.delegate->deaths(), ElementsAre("first"));
    EXPECT_THAT(booted.results(), IsEmpty());
    EXPECT_FALSE(booted.engine->memoryUsage());
}

TEST(EngineDeath, ABootThatOverrunsItsDeadlineNamesTheBootAllowance) {
    TestClock clock;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto resources = fixtureResources(BundleStamp::glue().line() + "\nfor (;;) {}");
    auto engine = LocalSandboxEngine::create("<p/>", testConfig(), resources, QuickJSBackend::native);
    engine->setDelegate(delegate);
    engine->start();
    // The clock moves in small steps until the interrupt, however late the boot began.
    for (int step = 0; delegate->deaths().empty() && step < 4000; ++step) {
        clock->advance(0.25);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    settle(*engine);
    EXPECT_THAT(delegate->deaths(),
                ElementsAre("CPU limit exceeded: more than 5000 ms of continuous execution (sandbox-bundle.js)"));
}

// A boxed engine whose box does not start dies once of an engine fault with the box's reason, and
// runs nothing after.
TEST(EngineDeath, ABoxThatDoesNotStartIsAnEngineFault) {
    if (!isBoxedAvailable()) GTEST_SKIP() << "no boxed engine in this build";
    auto delegate = std::make_shared<RecordingDelegate>();
    auto engine = LocalSandboxEngine::create("<p>hi</p>", testConfig(), fixtureResources(), QuickJSBackend::boxed);
    engine->setDelegate(delegate);
    // The box is made on the engine's thread, where the seam is armed.
    engine->queue().sync([] { qjsbox_testing_fail_next_init(-3); });
    engine->start();
    settle(*engine);
    engine->event(jsEvent("t.log('ran')"));
    settle(*engine);
    EXPECT_THAT(delegate->deaths(), ElementsAre("Engine fault: the engine did not start inside the box"));
    EXPECT_THAT(delegate->logs("result"), IsEmpty());
    releaseOnItsThread(std::move(engine));
}

// An animation loop's harmless frame whose host is slow to take one kind of report, 6 s of wall
// time for each: that time is the host's, so neither the wall-clock deadline nor the watchdog counts
// it. The script's own time still meets the deadline, with the frame's context; a host call that
// never returns is still a hang (below).
TEST(EngineDeath, AHostSlowToTakeReportsDoesNotEndAHarmlessFrame) {
    const std::string overrun = "CPU limit exceeded: more than 500 ms of continuous execution (frame)";
    const struct {
        const char* report;
        std::string js;
        std::string death;
    } cases[] = {
        // Three frame requests: more than the deadline and the watchdog's margin together.
        {"frameRequest", "t.host('raf', ''); t.host('raf', ''); t.host('raf', '');", ""},
        {"ops", "t.host('ops', '[]');", ""},
        {"binary", "t.hostOps(new Int32Array([0x42574F31, 0]), '');", ""},
        {"log", "t.host('log', 'slow:x');", ""},
        {"diag", "t.host('diag', 'slow:x');", ""},
        {"anchor", bridgeCall("setResizeAnchor", R"(["bottom"])"), ""},
        {"request", requestCall(1, "q"), ""},
        {"frameRequest", "t.host('raf', ''); elapse(5.5);", overrun},
        {"none", "elapse(5.5);", overrun},
    };
    for (const auto& c : cases) {
        TestClock clock;
        auto host = std::make_shared<BridgeDelegate>();
        host->onReport = [&](const std::string& what, const std::string& a) {
            if (what != c.report || (what == "log" && a != "slow")) return;
            clock->advance(6);
            // The watchdog looks while the host holds the thread.
            EngineWatchdog::shared().lookNow();
        };
        WidgetContext background;
        background.canQuery = true;
        background.backgroundQuery = true;
        SandboxConfig config = bridgeConfig(SandboxPolicy::strict, background);
        config.features = {"binaryOps"};
        BootedEngine booted(host, config, QuickJSBackend::native, fixtureResources(), "<p>hi</p>",
                            elapseBuiltIn(*clock));
        booted.run("t.onframe = () => { " + c.js + " for (let i = 0; i < 300000; i++) {} t.log('drawn'); }");
        booted.engine->frame(16);
        settle(*booted.engine);
        if (c.death.empty()) {
            EXPECT_THAT(host->deaths(), IsEmpty()) << c.js;
            EXPECT_THAT(booted.results(), ElementsAre("drawn")) << c.js;
        } else {
            EXPECT_THAT(host->deaths(), ElementsAre(c.death)) << c.js;
        }
    }
}

TEST(EngineDeath, AStuckThreadIsReportedDeadAndNothingWaitsForIt) {
    TestClock clock;
    std::promise<void> unblock;
    std::shared_future<void> released = unblock.get_future().share();
    auto booted = std::make_unique<BootedEngine>();
    auto delegate = booted->delegate;
    // The engine's thread stands still in a call that does not return, as in a built-in that never
    // looks at the interrupt handler.
    std::atomic<bool> stuck{false};
    delegate->onLog = [&](const std::string&, const std::string& text) {
        if (text != "stuck") return;
        stuck = true;
        released.wait();
    };
    auto& engine = *booted->engine;
    std::weak_ptr<SandboxEngine> weak = booted->engine;
    engine.event(jsEvent("t.log('stuck')"));
    ASSERT_TRUE(delegate->waitUntil([&] { return stuck.load(); }));
    clock->advance(5 + LocalSandboxEngine::hangMarginSeconds - 0.5);
    EngineWatchdog::shared().lookNow();
    EXPECT_THAT(delegate->deaths(), IsEmpty());
    clock->advance(1);
    EngineWatchdog::shared().lookNow();
    EXPECT_THAT(delegate->deaths(), ElementsAre("Engine hang: the script did not stop within 2 s after its deadline (event)"));

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.isPrewarmed());
    EXPECT_FALSE(engine.memoryUsage());
    engine.stop("late");
    booted->engine.reset();  // the stuck block still holds the engine; releasing it returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    unblock.set_value();
    // Once back, the thread finds its engine dead, says nothing more and releases it.
    EXPECT_TRUE(delegate->waitUntil([&] { return weak.expired(); }, std::chrono::seconds(60)));
    EXPECT_THAT(delegate->deaths(), SizeIs(1));
    EXPECT_THAT(delegate->logs("result"), ElementsAre("stuck"));
}

}  // namespace
}  // namespace bw::test
