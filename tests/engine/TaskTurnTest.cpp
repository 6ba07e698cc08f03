/*
 * Runs the engine's task loop and checks what one turn does: its closing rounds, its deadlines,
 * widget scripts, the CPU budget that defers tasks, timers and statistics. A test queues work
 * through engine calls or scripts that use the t object, waits with settle() or advance(), then
 * reads what the delegate recorded. Tests that depend on time hold a manual clock, which moves
 * when the test says so. The first two dispatched tasks are boot and loaded, so some checks start
 * at the third.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "EngineTestSupport.h"

namespace bw::test {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A manual clock whose thread CPU time a script moves with t.host("log", "burn:<ms>").
struct ClockedEngine {
    // Declared before booted, so it exists while the engine is built and is destroyed after it;
    // the log callback below also uses it.
    TestClock clock;
    std::unique_ptr<BootedEngine> booted;

    explicit ClockedEngine(SandboxConfig config = testConfig(), std::shared_ptr<const SandboxResources> resources = fixtureResources()) {
        booted = std::make_unique<BootedEngine>(std::move(config), QuickJSBackend::native, std::move(resources));
        booted->delegate->onLog = [this](const std::string& level, const std::string& text) {
            // The script gives milliseconds and the clock takes seconds: burn:400 adds 0.4 s.
            if (level == "burn") clock->advanceThreadCPUTime(std::stod(text) / 1000);
        };
    }
    LocalSandboxEngine& engine() { return *booted->engine; }
    RecordingDelegate& delegate() { return *booted->delegate; }
    // Moves the clock and waits until the engine's timers due by then, and what they started, have run.
    void advance(double seconds) {
        clock->advance(seconds);
        EXPECT_TRUE(clock->waitUntilIdle());
    }
};

// The text '1' asks for another round, and when it never stops asking the turn ends after 20; the
// number 1 does not ask. A then() callback leaves a pending job, so doing that twice gives 3
// rounds, the last with nothing left. A bare Promise.resolve() queues no job.
TEST(TaskTurn, EndTickRunsAgainOnlyForTheTextOneOrPendingJobs) {
    BootedEngine booted;
    const struct {
        const char* endTick;
        int rounds;
    } cases[] = {
        {"() => t.armed ? '1' : ''", 20},
        {"() => 1", 1},
        {"() => { if (t.armed && n++ < 2) Promise.resolve().then(() => 0); return ''; }", 3},
        {"() => { if (t.armed && n++ < 2) Promise.resolve(); return ''; }", 1},
    };
    for (const auto& c : cases) {
        booted.run(std::string("let n = 0; t.reset = () => { n = 0; }; t.endTick = ") + c.endTick);
        // The turn in between is the one measured; the next one reports it before its own rounds.
        booted.run("t.reset(); t.endTicks = 0; t.armed = true;");
        booted.run("t.armed = false; t.log(String(t.endTicks))");
        ASSERT_FALSE(booted.results().empty());
        EXPECT_EQ(booted.results().back(), std::to_string(c.rounds)) << c.endTick;
    }
}

// The endless loop has to be ended by the turn's limits. That turn still reports its completion
// after the death, and the event queued behind it never runs.
TEST(TaskTurn, ATurnThatKillsTheEngineStillCountsAndCompletes) {
    BootedEngine booted;
    booted.delegate->clear();
    booted.engine->event(jsEvent("for (;;) {}"));
    booted.engine->event(jsEvent("t.log('never')"));
    settle(*booted.engine);
    std::vector<std::string> order;
    for (const auto& e : booted.delegate->entries())
        if (e.what != "log") order.push_back(e.what);
    EXPECT_THAT(order, ElementsAre("started", "died", "completed"));
    EXPECT_THAT(booted.results(), IsEmpty());
}

// The CPU deadline lies one slice after the start, the wall deadline ten slices but at least 5 s.
// From wall 2000 and CPU 10, a slice of 100 ms gives 2005 and 10.1, one of 800 ms gives 2008 and
// 10.8.
TEST(TaskTurn, DeadlinesFollowTheSlice) {
    for (double slice : {100.0, 800.0}) {
        TestClock clock(2000, 10);
        SandboxConfig config = testConfig();
        config.cpuLimitMs = slice;
        auto engine = LocalSandboxEngine::create("<p/>", config, fixtureResources(), QuickJSBackend::native);
        auto delegate = std::make_shared<RecordingDelegate>();
        QuickJSContext* context = nullptr;
        // The hook and the delegate have to be in place before start(); the pointer is good only
        // while the engine lives.
        engine->setAfterBoot([&](QuickJSContext& js) { context = &js; });
        double wall = 0, cpu = 0;
        delegate->onLog = [&](const std::string&, const std::string& text) {
            if (text == "probe") wall = context->deadline(), cpu = context->cpuDeadline();
        };
        engine->setDelegate(delegate);
        engine->start();
        engine->event(jsEvent("t.log('probe')"));
        settle(*engine);
        EXPECT_DOUBLE_EQ(wall, 2000 + std::max(5000.0, 10 * slice) / 1000);
        EXPECT_DOUBLE_EQ(cpu, 10 + slice / 1000);
    }
}

// The flag is false for the external script that could not be had; a throwing script, a module and
// one without code still report true. An id given as text or as 1e300 comes back as 0. The text
// "null" is no descriptor and ends that turn's run with script 99 still queued.
TEST(TaskTurn, WidgetScriptsRunOneAtATimeUpToTheCap) {
    BootedEngine booted;
    booted.run(R"JS(
        t.scripts.push({id: 7, code: "t_seen = 1; throw new Error('bad')"}, {id: 3, src: "https://x/" + "a".repeat(300)},
                       {id: "9", code: "1"}, {id: 5, code: "export const x = 1;", type: "module"}, {id: 1e300, code: ""},
                       {id: 8}, "null", {id: 99, code: "never"});
    )JS");
    auto scriptDone = [&] {
        std::vector<std::string> out;
        for (const auto& line : booted.delegate->logs("trace"))
            if (line.starts_with("scriptDone ")) out.push_back(line.substr(11));
        return out;
    };
    EXPECT_THAT(scriptDone(), ElementsAre("[7,true]", "[3,false]", "[0,true]", "[5,true]", "[0,true]", "[8,true]"));
    // The diagnostic keeps 200 characters of the address: the 10 before the letters and 190 of the
    // 300 letters.
    EXPECT_THAT(booted.delegate->diags("script-skipped"),
                ElementsAre("external script not available: https://x/" + std::string(190, 'a')));
    bool sawError = false;
    for (const auto& line : booted.delegate->logs("error")) sawError |= line.starts_with("Uncaught Error: bad");
    EXPECT_TRUE(sawError);

    // With script 99 this makes 1002 waiting. One turn runs 1000 of them, and the last two need
    // the turn that the empty script below brings.
    booted.run("for (let i = 0; i < 1001; i++) t.scripts.push({id: i, code: ''});");
    // Script 99, left behind by the descriptor that was not an object, runs first.
    EXPECT_THAT(scriptDone(), SizeIs(6 + 1000));
    booted.run("");
    EXPECT_THAT(scriptDone(), SizeIs(6 + 1002));
}

// Using 400 ms against a budget of 300 holds back what follows. The two frames merge into one with
// the later time, 40, which keeps its place ahead of the resize.
TEST(TaskTurn, ThrottledTasksWaitAndFramesCoalesce) {
    ClockedEngine e;
    e.booted->run(R"(t.host("log", "burn:400"))");
    e.engine().frame(16);
    e.engine().frame(40);
    e.engine().resize("[1]");
    settle(e.engine());
    EXPECT_THAT(e.delegate().dispatched(), ElementsAre("boot", "loaded", "event"));
    EXPECT_THAT(e.delegate().diags("cpu-throttled"),
                ElementsAre("deferred 1 frame: 400 ms of the 300 ms per 1000 ms budget used"));
    e.advance(1.1);
    EXPECT_THAT(e.delegate().logs("trace"), ::testing::Contains("frame 40.0"));
    auto dispatched = e.delegate().dispatched();
    EXPECT_THAT(std::vector<std::string>(dispatched.end() - 2, dispatched.end()), ElementsAre("frame", "resize"));
    EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "frame"), 1);
}

// The event burns 400 ms, so three tasks wait. The first resize then burns 450 and stops the
// drain, and the theme that arrives meanwhile has to come out last.
TEST(TaskTurn, ATaskDeferredAgainDuringADrainKeepsItsPlace) {
    ClockedEngine e;
    e.booted->run(R"(t.onresize = () => t.host("log", "burn:450"); t.host("log", "burn:400"))");
    e.engine().resize("[1]");
    e.engine().viewport(1, 2, 3);
    e.engine().resize("[2]");
    settle(e.engine());
    // The first resize uses up the window again: the viewport is deferred again, the rest stays behind it.
    e.advance(1.1);
    e.engine().theme("dark", {});
    settle(e.engine());
    // One step frees the viewport and the second resize, whose 450 ms hold the theme back until a
    // later step.
    for (int i = 0; i < 3; ++i) e.advance(1.1);
    auto dispatched = e.delegate().dispatched();
    EXPECT_THAT(std::vector<std::string>(dispatched.begin() + 2, dispatched.end()),
                ElementsAre("event", "resize", "viewport", "resize", "theme"));
    std::vector<std::string> resizes;
    for (const auto& line : e.delegate().logs("trace"))
        if (line.starts_with("resize")) resizes.push_back(line);
    EXPECT_THAT(resizes, ElementsAre("resize [1]", "resize [2]"));
}

// Setting id 2 again replaces its 10 ms by 20 and takes no new slot, so ids 1 and 2 fill the
// limit. Ids 3 and 4 are both refused with a single diagnostic, and the malformed calls after them
// start no timer.
TEST(TaskTurn, TimersAreCappedStretchedWhileHiddenAndLimited) {
    SandboxConfig config = testConfig();
    config.maxTimers = 2;
    ClockedEngine e(config);
    auto timersRun = [&] {
        std::vector<std::string> out;
        for (const auto& line : e.delegate().logs("trace"))
            if (line.starts_with("timer ")) out.push_back(line.substr(6));
        return out;
    };
    e.booted->run(R"(
        t.host("timer", "[1, 200000000]");
        t.host("timer", "[2, 10]");
        t.host("timer", "[2, 20]");
        t.host("timer", "[3, 5]"); t.host("timer", "[4, 5]");
        t.host("timer", "[1e300, 5]"); t.host("timer", "[5]"); t.host("timer", "nope");
    )");
    EXPECT_THAT(e.delegate().diags("timer-limit-enforced"),
                ElementsAre("engine refused a timer beyond maxTimers=2; the shim did not stop it"));
    e.advance(0.015);
    EXPECT_THAT(timersRun(), IsEmpty());
    e.advance(0.01);
    EXPECT_THAT(timersRun(), ElementsAre("2"));
    // The clock now stands at 86399.025 s. Timer 1 asked for more than two days, but its delay is
    // cut to about one: not run yet here, run by 86400.125 s.
    e.advance(86'399);
    EXPECT_THAT(timersRun(), ElementsAre("2"));
    e.advance(1.1);
    EXPECT_THAT(timersRun(), ElementsAre("2", "1"));

    e.engine().setVisible(false);
    e.booted->run(R"(t.host("timer", "[6, 10]"); t.host("timer", "[7, 10]"); t.host("clearTimer", "7");)");
    e.advance(1.0);
    EXPECT_THAT(timersRun(), ElementsAre("2", "1"));
    e.advance(0.002);  // due at 1.001 s; hidden timers then wait for the next hidden tick
    EXPECT_THAT(timersRun(), ElementsAre("2", "1"));
    e.advance(1.01);
    EXPECT_THAT(timersRun(), ElementsAre("2", "1", "6"));
}

// Each round burns 490 ms of CPU time in 500 ms of wall time, so the widget stays throttled
// through the loop's 3 s. A limit of 1500 ms ends it once, and later calls add no second death; 0
// sets no limit.
TEST(TaskTurn, KillAfterEndsAWidgetThrottledTooLong) {
    for (double killAfter : {0.0, 1500.0}) {
        SandboxConfig config = testConfig();
        config.cpuKillAfterMs = killAfter;
        ClockedEngine e(config);
        e.booted->run(R"(t.ontimer = () => t.host("log", "burn:490"); t.host("log", "burn:490"))");
        for (int i = 0; i < 6; ++i) {
            e.engine().resize("[1]");
            e.booted->run(R"(t.host("log", "burn:490"))");
            e.advance(0.5);
        }
        if (killAfter == 0) {
            EXPECT_THAT(e.delegate().deaths(), IsEmpty());
        } else {
            ASSERT_THAT(e.delegate().deaths(), SizeIs(1));
            EXPECT_THAT(e.delegate().deaths()[0],
                        ::testing::MatchesRegex("CPU quota: throttled for [0-9]+\\.[0-9] s \\(300 ms per 1000 ms, "
                                                "cpuKillAfterMs=1500\\)"));
        }
    }
}

// The frame that comes while the widget is hidden is never dispatched; the engine asks for a new
// one instead.
TEST(TaskTurn, ActivationsRunAsEventsAndHiddenFramesAreRequestedLater) {
    BootedEngine booted;
    booted.engine->activationEvent(jsEvent("t.log('tap')"), 7);
    booted.engine->setVisible(false);
    booted.engine->frame(20);
    booted.engine->setVisible(true);
    settle(*booted.engine);
    auto dispatched = booted.delegate->dispatched();
    EXPECT_THAT(std::vector<std::string>(dispatched.begin() + 2, dispatched.end()),
                ElementsAre("event", "visibility", "visibility"));
    EXPECT_THAT(booted.results(), ElementsAre("tap"));
    EXPECT_THAT(booted.delegate->texts("frameRequest"), SizeIs(1));
    EXPECT_THAT(booted.delegate->logs("trace"), ::testing::Contains("visibility {\"visible\":false}"));
}

// Once the engine runs, both settings arrive as bridge traces behind the two already there. The
// unset publicData is sent as null, not left out.
TEST(TaskTurn, DataAndSafeAreaAfterStartBecomeTasks) {
    BootedEngine booted;
    WidgetData data;
    data.chatData = "c";
    booted.engine->setData(data);
    booted.engine->contentSafeArea(WidgetContentSafeArea{});
    settle(*booted.engine);
    auto traces = booted.delegate->logs("trace");
    ASSERT_THAT(traces, SizeIs(4));
    auto bridge = JSONValue::parse(traces[2].substr(7));
    ASSERT_TRUE(bridge);
    EXPECT_EQ(*bridge->asObject()->value("type"), JSONValue::string("data"));
    EXPECT_EQ(*bridge->asObject()->value("chatData"), JSONValue::string("c"));
    EXPECT_TRUE(bridge->asObject()->value("publicData")->isNull());
    EXPECT_TRUE(traces[3].starts_with("safeArea {"));
}

// Five quick events give one report at once and a trailing one, still missing after 0.19 s and
// there after 0.21 s. Its count of 7 is boot, loaded and the five events.
TEST(TaskTurn, StatisticsAreSpacedWithATrailingReport) {
    ClockedEngine e;
    e.advance(0.3);
    size_t before = e.delegate().stats.size();
    for (int i = 0; i < 5; ++i) e.engine().event(jsEvent(""));
    settle(e.engine());
    EXPECT_EQ(e.delegate().stats.size(), before + 1);
    e.advance(0.19);
    EXPECT_EQ(e.delegate().stats.size(), before + 1);
    e.advance(0.02);
    EXPECT_EQ(e.delegate().stats.size(), before + 2);
    EXPECT_EQ(e.delegate().stats.back().tasks, 2 + 5);
    // Zero, negative and NaN charges are dropped, so no report follows even after 0.5 s.
    for (double ignored : {0.0, -1.0, std::nan("")}) e.engine().chargeValidator(ignored);
    e.advance(0.5);
    EXPECT_EQ(e.delegate().stats.size(), before + 2);
}

}  // namespace
}  // namespace bw::test
