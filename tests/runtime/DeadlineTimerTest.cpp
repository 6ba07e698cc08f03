// One timer thread raises the interrupt requests of every engine in the process: engines on several
// threads at once each stop at their own deadline, an engine without one runs to its end beside
// them, and engines freed while the timer looks are never written to afterwards (ThreadSanitizer and
// AddressSanitizer see that; scripts/stress runs this under load).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "platform/Clock.h"
#include "tests/runtime/Backends.h"

namespace bw {
namespace {

constexpr int rounds = 12;
constexpr double deadlineSeconds = 0.02;

// Runs `body(thread index)` on a JSThread of each of `count` threads at once.
template <typename Body>
void onThreads(int count, const Body& body) {
    std::vector<std::thread> drivers;
    for (int i = 0; i < count; ++i) {
        drivers.emplace_back([i, &body] {
            JSThread thread("deadline-test", QualityOfService::userInitiated, nullptr, JSThread::boxedStackSize);
            thread.sync([&] { body(i); });
            thread.stop();
        });
    }
    for (auto& driver : drivers) driver.join();
}

TEST(DeadlineTimer, EnginesOnManyThreadsStopAtTheirOwnDeadlines) {
    const std::vector<QuickJSBackend> backends = test::backendsOfThisBuild();
    onThreads(4, [&](int index) {
        for (int round = 0; round < rounds; ++round) {
            const QuickJSBackend backend = backends[static_cast<size_t>(index + round) % backends.size()];
            const bool cpu = round % 2 == 0;
            const std::string what = std::string(rawValue(backend)) + (cpu ? " CPU" : " wall") + " round " +
                                     std::to_string(round) + " on thread " + std::to_string(index);
            // Made and freed each round, so that engines come and go while the timer looks at them.
            QuickJSContext js(16 << 20, JSThread::jsStackLimit, backend);
            ASSERT_TRUE(js.evaluate("globalThis.a = new Array(1e5)", "setup.js")) << what;
            js.setDeadline(cpu ? INFINITY : systemUptime() + deadlineSeconds);
            js.setCpuDeadline(cpu ? QuickJSContext::threadCPUTime() + deadlineSeconds : INFINITY);
            const double start = QuickJSContext::threadCPUTime();
            auto result = js.evaluate("for (;;) a.fill(0)", "loop.js");
            const double took = QuickJSContext::threadCPUTime() - start;
            ASSERT_FALSE(result) << what;
            EXPECT_NE(result.error().text.find("interrupted"), std::string::npos) << what;
            EXPECT_TRUE(js.interrupted()) << what;
            // The thread's own CPU time, which a loaded machine does not stretch.
            EXPECT_LT(took, deadlineSeconds + 0.5) << what;
            // A request the timer raised late must not stop the next run, which has no deadline.
            js.setInterrupted(false);
            js.setDeadline(INFINITY);
            js.setCpuDeadline(INFINITY);
            auto after = js.evaluate("let n = 0; for (let i = 0; i < 200; i++) n += a.fill(1).length; n", "after.js");
            ASSERT_TRUE(after) << what << ": " << after.error().description();
            EXPECT_EQ(after->number(), 2e7) << what;
            EXPECT_FALSE(js.interrupted()) << what;
        }
    });
}

TEST(DeadlineTimer, AnEngineWithoutDeadlineRunsBesideInterruptedOnes) {
    const std::vector<QuickJSBackend> backends = test::backendsOfThisBuild();
    onThreads(3, [&](int index) {
        if (index == 0) {
            for (const QuickJSBackend backend : backends) {
                QuickJSContext js(16 << 20, JSThread::jsStackLimit, backend);
                auto result = js.evaluate(
                    "const a = new Array(1e4); let n = 0; for (let i = 0; i < 3000; i++) n += a.fill(1).length; n",
                    "long.js");
                ASSERT_TRUE(result) << rawValue(backend) << ": " << result.error().description();
                EXPECT_EQ(result->number(), 3e7) << rawValue(backend);
                EXPECT_FALSE(js.interrupted()) << rawValue(backend);
            }
            return;
        }
        for (int round = 0; round < rounds; ++round) {
            QuickJSContext js(16 << 20, JSThread::jsStackLimit, backends[static_cast<size_t>(round) % backends.size()]);
            js.setDeadline(systemUptime() + deadlineSeconds);
            auto result = js.evaluate("const a = new Array(1e5); for (;;) a.fill(0)", "loop.js");
            ASSERT_FALSE(result);
            EXPECT_TRUE(js.interrupted());
        }
    });
}

}  // namespace
}  // namespace bw
