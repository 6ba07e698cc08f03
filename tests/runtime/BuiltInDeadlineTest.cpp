// Built-ins whose loops run over an array's length rather than its elements must reach the interrupt
// handler: a script can make that length 2^53 - 1 in one statement. Every case runs on every backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "tests/runtime/Backends.h"

namespace bw {
namespace {

using ::testing::HasSubstr;

// A built-in that never looks at the handler would hold the test forever; end the process with the
// case's name instead, so the failure is readable.
class HangGuard {
public:
    explicit HangGuard(std::string what) : what_(std::move(what)), thread_([this] { watch(); }) {}
    ~HangGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::seconds(120), [this] { return done_; })) return;
        std::fprintf(stderr, "never came back from the engine: %s\n", what_.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

class BuiltInDeadline : public ::testing::TestWithParam<QuickJSBackend> {
protected:
    QuickJSContext js{64 << 20, 0x600000, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Backends, BuiltInDeadline, ::testing::ValuesIn(test::backendsOfThisBuild()),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

TEST_P(BuiltInDeadline, LoopsOverAHugeLengthStopAtEitherDeadline) {
    const char* const hugeArray = "const a = []; a.length = 2 ** 32 - 1; ";
    const std::vector<std::string> cases = {
        std::string(hugeArray) + "a.sort()",
        std::string(hugeArray) + "a.sort((x, y) => x - y)",
        std::string(hugeArray) + "a.copyWithin(0, 1)",
        std::string(hugeArray) + "a.reverse()",
        std::string(hugeArray) + "a.join()",
        std::string(hugeArray) + "a.shift()",
        std::string(hugeArray) + "a.slice()",
        std::string(hugeArray) + "a.splice(0)",
        std::string(hugeArray) + "a.splice(0, 0, 1)",
        std::string(hugeArray) + "a.unshift(1)",
        std::string(hugeArray) + "a.toString()",
        std::string(hugeArray) + "a.toLocaleString()",
        "Array.prototype.sort.call({length: 2 ** 32 - 1})",
        "Array.prototype.sort.call({length: 2 ** 53 - 1})",
        "Array.prototype.reverse.call({length: 2 ** 32 - 1})",
        "Array.prototype.reverse.call({length: 2 ** 53 - 1})",
        // Bounded, but many times any deadline.
        "new Array(2 ** 28).join('abc')",
        "(2n ** 1000000n).toString()",
    };
    for (const std::string& source : cases) {
        for (const bool cpu : {true, false}) {
            const std::string what = source + (cpu ? " (CPU deadline)" : " (wall deadline)");
            js.setInterrupted(false);
            js.setDeadline(cpu ? INFINITY : systemUptime() + 0.05);
            js.setCpuDeadline(cpu ? QuickJSContext::threadCPUTime() + 0.05 : INFINITY);
            HangGuard guard(what);
            auto result = js.evaluate("{" + source + "}", "huge.js");
            ASSERT_FALSE(result) << what;
            EXPECT_THAT(result.error().text, HasSubstr("interrupted")) << what;
            EXPECT_TRUE(js.interrupted()) << what;
        }
    }
    // The engine is whole afterwards.
    js.setInterrupted(false);
    js.setDeadline(INFINITY);
    js.setCpuDeadline(INFINITY);
    js.collectGarbage();
    EXPECT_EQ(js.evaluate("[3, 1, 2].sort().reverse().join()", "after.js")->string(), "3,2,1");
}

TEST_P(BuiltInDeadline, PollingLeavesOrdinaryResultsAlone) {
    const struct {
        const char* source;
        const char* expected;
    } cases[] = {
        {"const a = [5, , 3, undefined, 1]; a.sort(); JSON.stringify(a) + a.length", "[1,3,5,null,null]5"},
        {"const o = {length: 3, 0: 'c', 2: 'a'}; Array.prototype.sort.call(o); JSON.stringify(o)",
         "{\"0\":\"a\",\"1\":\"c\",\"length\":3}"},
        {"const o = {length: 3, 0: 'x'}; Array.prototype.reverse.call(o); JSON.stringify(o)",
         "{\"2\":\"x\",\"length\":3}"},
        {"const a = [1, 2, 3, 4, 5]; a.copyWithin(0, 3); a.join('-')", "4-5-3-4-5"},
        {"const a = [1, , 3]; a.length = 5; a.shift() + ':' + a.join()", "1:,3,,"},
        {"const a = [1, 2, 3, 4]; const d = a.splice(1, 2, 'x'); d.join() + '|' + a.join()", "2,3|1,x,4"},
        {"const a = [1, 2]; a.unshift(0); [1, 2, 3].slice(1).join() + '|' + a.toString()", "2,3|0,1,2"},
        {"String((7n ** 300n) % 1000000007n) + ',' + (-(10n ** 40n)).toString(7).length", "678144625,49"},
    };
    for (const auto& c : cases) {
        auto result = js.evaluate(std::string("{") + c.source + "}", "plain.js");
        ASSERT_TRUE(result) << c.source << " -> " << result.error().description();
        EXPECT_EQ(result->string(), c.expected) << c.source;
    }
}

}  // namespace
}  // namespace bw
