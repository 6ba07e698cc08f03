/*
 * Checks the small types around an engine context, then how a context behaves with a working
 * engine, with none, and on a clock the test moves by hand. The engine is made by the context's
 * constructor or by a factory passed to it, and a factory that returns an error stands for an
 * engine that cannot start. The deadline cases share a fixture that installs its clock before the
 * context is built. They clear the interrupted flag before each run, since the engine leaves it
 * set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "platform/Clock.h"
#include "platform/ProcessSettings.h"
#include "quickjs.h"

namespace bw {
namespace {

// Names match byte for byte: another case, a trailing blank or an empty text gives no backend, not
// a default one.
TEST(EngineTypes, BackendIsBuiltFromExactRawValues) {
    EXPECT_EQ(quickJSBackendFromRaw("native"), QuickJSBackend::native);
    EXPECT_EQ(quickJSBackendFromRaw("boxed"), QuickJSBackend::boxed);
    for (const char* other : {"Native", "", "boxed ", "BOXED"}) EXPECT_EQ(quickJSBackendFromRaw(other), std::nullopt) << other;
    EXPECT_EQ(rawValue(QuickJSBackend::native), "native");
    EXPECT_EQ(rawValue(QuickJSBackend::boxed), "boxed");
}

TEST(EngineTypes, DefaultBackendIsNativeUnlessTheSettingsNameAnother) {
    EXPECT_EQ(defaultQuickJSBackend(), QuickJSBackend::native);
    {
        // The override lasts as long as this object, so the inner block ends it and the check
        // after the block sees the default again.
        SettingsScope<RuntimeSettings> boxed({QuickJSBackend::boxed});
        EXPECT_EQ(defaultQuickJSBackend(), QuickJSBackend::boxed);
    }
    EXPECT_EQ(defaultQuickJSBackend(), QuickJSBackend::native);
}

TEST(EngineTypes, ErrorsDescribeThemselves) {
    EXPECT_EQ(QuickJSError::exception("Error: x").description(), "Error: x");
    EXPECT_EQ(QuickJSError::notAFunction("tick").description(), "tick is not a function");
    // Only an engine fault gets a prefix; the text of an exception is passed on as it stands.
    EXPECT_EQ(QuickJSError::engineFault("no box").description(), "engine fault: no box");
}

// The accessors do not convert: the text "3" has no number, and the number 3 has no text.
TEST(EngineTypes, ResultAccessorsAnswerOnlyTheirOwnKind) {
    EXPECT_EQ(JSResult::fromString("3").number(), std::nullopt);
    EXPECT_EQ(JSResult::fromString("3").string(), "3");
    EXPECT_EQ(JSResult::fromNumber(3).string(), std::nullopt);
    EXPECT_EQ(JSResult::fromNumber(3).number(), 3);
    EXPECT_EQ(JSResult::undefined().string(), std::nullopt);
    EXPECT_EQ(JSResult::undefined().number(), std::nullopt);
    EXPECT_TRUE(JSResult::undefined().isUndefined());
}

TEST(EngineContext, NativeContextDescribesItself) {
    QuickJSContext js(1 << 24, 1 << 20, QuickJSBackend::native);
    EXPECT_EQ(js.backend(), QuickJSBackend::native);
    EXPECT_EQ(js.unavailableReason(), std::nullopt);
    EXPECT_EQ(js.engineDescription(), "native QuickJS");
    // A new context starts with both deadlines open, so a script is not timed until the host sets
    // one.
    EXPECT_TRUE(std::isinf(js.deadline()));
    EXPECT_TRUE(std::isinf(js.cpuDeadline()));
    EXPECT_FALSE(js.interrupted());
    EXPECT_EQ(js.evaluate("6 * 7", "x.js")->number(), 42);
}

TEST(EngineContext, ThreadCpuTimeAdvancesWithWork) {
    const double before = QuickJSContext::threadCPUTime();
    // Writing through a volatile keeps the loop from being optimized away; without it the two
    // readings could be equal.
    volatile double sink = 0;
    for (int i = 0; i < 2000000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
    EXPECT_GT(QuickJSContext::threadCPUTime(), before);
}

// An engine that cannot be created leaves a context that fails every evaluation with the reason.
TEST(EngineContext, UnavailableEngineFailsEveryEvaluationWithItsReason) {
    // The factory returns an error in place of an engine, so the context exists but has nothing to
    // run scripts on.
    QuickJSContext js(QuickJSBackend::boxed, [] {
        return Expected<std::shared_ptr<QuickJSEngine>, QuickJSError>(
            unexpected(QuickJSError::engineFault("the engine did not start inside the box")));
    });
    const std::string reason = "the engine did not start inside the box";
    EXPECT_EQ(js.unavailableReason(), reason);
    // The description comes from the chosen backend and still says boxed, though no engine
    // started.
    EXPECT_EQ(js.engineDescription(), std::string("boxed QuickJS ") + JS_GetVersion() + " (guard-pages)");

    const QuickJSError fault = QuickJSError::engineFault(reason);
    // Each call that returns a result answers this same fault, whatever its arguments are.
    EXPECT_EQ(js.evaluate("1", "x.js").error(), fault);
    EXPECT_EQ(js.evaluate("1", "x.js").error().description(), "engine fault: " + reason);
    EXPECT_EQ(js.evaluateBytecode({}, "1").error(), fault);
    EXPECT_EQ(js.compileBytecode("1", "x.js").error(), fault);
    EXPECT_EQ(js.call("f", {}).error(), fault);

    // One flag serves both the host function and the job error handler, as neither may run without
    // an engine. The calls that return nothing are accepted quietly.
    bool called = false;
    js.registerFunction("f", [&](const auto&) {
        called = true;
        return HostReturn::undefined();
    });
    js.executePendingJobs([&](const QuickJSError&) { called = true; });
    js.setMemoryLimit(1);
    js.collectGarbage();
    EXPECT_FALSE(called);
    EXPECT_FALSE(js.captureGlobalFunction("f"));
    EXPECT_TRUE(js.memoryUsage().empty());
    EXPECT_EQ(js.memoryUsed(), 0);
    EXPECT_FALSE(js.hasPendingJob());

    // Deadlines and the flag can be set and read back without an engine, so a host need not check
    // for one first.
    js.setDeadline(5);
    js.setCpuDeadline(6);
    js.setInterrupted(true);
    EXPECT_EQ(js.deadline(), 5);
    EXPECT_EQ(js.cpuDeadline(), 6);
    EXPECT_TRUE(js.interrupted());
}

TEST(EngineContext, OtherCreationErrorsGiveTheirDescriptionAsReason) {
    // Only an engine fault gives its bare text as the reason; an error of another kind gives its
    // description. Evaluation then wraps that reason, so the prefix "engine fault: " appears once.
    QuickJSContext js(QuickJSBackend::boxed, [] {
        return Expected<std::shared_ptr<QuickJSEngine>, QuickJSError>(
            unexpected(QuickJSError::notAFunction("qjsbox_new")));
    });
    EXPECT_EQ(js.unavailableReason(), "qjsbox_new is not a function");
    EXPECT_EQ(js.evaluate("1", "x.js").error().description(), "engine fault: qjsbox_new is not a function");
}

// The native engine reads the process clock, so a hand-driven clock pins the deadline rules.
class EngineDeadlines : public ::testing::Test {
protected:
    // Passes each reading on from the hand-driven clock and counts those of the CPU clock. The
    // counter is mutable because the clock's methods are const.
    struct CountingClock final : Clock {
        ManualClock manual;
        mutable int cpuReads = 0;
        double mediaTime() const override { return manual.mediaTime(); }
        double systemUptime() const override { return manual.systemUptime(); }
        double threadCPUTime() const override {
            ++cpuReads;
            return manual.threadCPUTime();
        }
    };
    CountingClock clock;
    // The order of these members matters: the clock exists before it is installed, and it is
    // installed before the context is built. Destruction runs the other way, so the context goes
    // first.
    ScopedClock installed{clock};
    QuickJSContext js{1 << 24, 1 << 20, QuickJSBackend::native};
    const std::string loop = "(function () { let n = 0; for (let i = 0; i < 200000; i++) n++; return n; })()";

    bool stops() {
        js.setInterrupted(false);
        auto result = js.evaluate(loop, "loop.js");
        // The loop has no other way to fail, so the run fails exactly when the flag is set.
        EXPECT_EQ(!result, js.interrupted());
        return js.interrupted();
    }
};

TEST_F(EngineDeadlines, OnlyATimeStrictlyPastTheDeadlineStops) {
    // With the wall clock at 1000, a deadline of 1000 lets the loop finish and 999.999 stops it;
    // the CPU clock at 5 works alike. In the last row the wall deadline of 2000 is still ahead,
    // but the CPU deadline of 4 has passed, and one is enough.
    clock.manual.setTime(1000);
    clock.manual.setThreadCPUTime(5);
    const struct {
        double deadline, cpuDeadline;
        bool stops;
    } cases[] = {
        {1000, INFINITY, false}, {999.999, INFINITY, true}, {INFINITY, 5, false},
        {INFINITY, 4.999, true}, {NAN, NAN, false},        {2000, 4, true},
    };
    for (const auto& c : cases) {
        js.setDeadline(c.deadline);
        js.setCpuDeadline(c.cpuDeadline);
        EXPECT_EQ(stops(), c.stops) << c.deadline << " " << c.cpuDeadline;
    }
}

TEST_F(EngineDeadlines, CpuClockIsReadOnlyWhenACpuDeadlineIsSet) {
    // A finite wall deadline makes the engine consult the clock during the loop, so a count of
    // zero shows that the CPU clock itself was left alone.
    js.setDeadline(2000);
    EXPECT_FALSE(stops());
    EXPECT_EQ(clock.cpuReads, 0);
    js.setCpuDeadline(100);
    EXPECT_FALSE(stops());
    EXPECT_GT(clock.cpuReads, 0);
}

TEST(EngineContext, BoxedBackendNeverFallsBackToNative) {
    if (isBoxedAvailable()) GTEST_SKIP() << "this build carries the box";
    // Where the build has no box, asking for it must end in an engine fault; a quiet switch to the
    // native engine would run scripts outside the isolation the caller asked for.
    QuickJSContext js(1 << 24, 1 << 20, QuickJSBackend::boxed);
    ASSERT_TRUE(js.unavailableReason());
    auto result = js.evaluate("1+1", "x.js");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, QuickJSError::Kind::engineFault);
}

}  // namespace
}  // namespace bw
