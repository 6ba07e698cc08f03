// Built-ins whose loops run over an array's length rather than its elements must reach the interrupt
// handler: a script can make that length 2^53 - 1 in one statement. So must built-ins whose one call
// costs the square of its input, and loops around one expensive call (the engine polls every 10,000
// steps, however much each step costs). Every case runs on every backend.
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
    struct Took {
        double cpu;   // the engine thread's own CPU time, which a loaded machine does not stretch
        double wall;
    };

    // Runs `probe` with a deadline 50 ms away on one clock, the thread's CPU clock or the wall's,
    // and expects the interrupt.
    Took expectInterrupted(const std::string& probe, bool cpu, const char* file) {
        const std::string what = probe + (cpu ? " (CPU deadline)" : " (wall deadline)");
        SCOPED_TRACE(what);
        js.setInterrupted(false);
        js.setDeadline(cpu ? INFINITY : systemUptime() + 0.05);
        js.setCpuDeadline(cpu ? QuickJSContext::threadCPUTime() + 0.05 : INFINITY);
        HangGuard guard(what);
        const double cpuStart = QuickJSContext::threadCPUTime();
        const double wallStart = systemUptime();
        auto result = js.evaluate("{" + probe + "}", file);
        const Took took{QuickJSContext::threadCPUTime() - cpuStart, systemUptime() - wallStart};
        EXPECT_FALSE(result);
        if (!result) {
            EXPECT_THAT(result.error().text, HasSubstr("interrupted"));
        }
        EXPECT_TRUE(js.interrupted());
        return took;
    }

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
        std::string(hugeArray) + "a.concat(a)",
        "[].concat({length: 2 ** 53 - 1, [Symbol.isConcatSpreadable]: true})",
        std::string(hugeArray) + "a.flat()",
        std::string(hugeArray) + "a.flatMap(x => x)",
        // Bounded, but many times any deadline.
        "new Array(2 ** 28).join('abc')",
        "(2n ** 1000000n).toString()",
    };
    for (const std::string& source : cases) {
        for (const bool cpu : {true, false}) expectInterrupted(source, cpu, "huge.js");
    }
    // The engine is whole afterwards.
    js.setInterrupted(false);
    js.setDeadline(INFINITY);
    js.setCpuDeadline(INFINITY);
    js.collectGarbage();
    EXPECT_EQ(js.evaluate("[3, 1, 2].sort().reverse().join()", "after.js")->string(), "3,2,1");
}

// Each probe runs after its setup (given no deadline), and its work exceeds the deadlines many times:
// without polling, most would run for minutes or forever, the rest for seconds.
TEST_P(BuiltInDeadline, ExpensiveBuiltInsStopAtEitherDeadline) {
    const std::string needle = "$ = ['a'.repeat(2e6), 'a'.repeat(1e6) + 'b']";
    const std::string marks = "$ = ['a' + '\\u0301\\u0316'.repeat(1e6), 'a' + '\\u0316\\u0301'.repeat(1e6)]";
    const std::string keys = "$ = Object.keys(Array(1e5).fill())";
    const std::string endless = "$ = Array.prototype.keys.call({length: 2 ** 53 - 1})";
    const struct {
        std::string setup;
        std::string probe;
        // Checked to end within half a second past the deadline.
        bool prompt = false;
    } cases[] = {
        // A long needle that nearly matches at every position.
        {needle, "$[0].indexOf($[1])"},
        {needle, "$[0].lastIndexOf($[1])"},
        {needle, "$[0].includes($[1])"},
        {needle, "$[0].split($[1])"},
        {needle, "$[0].replace($[1], 'x')"},
        {needle, "$[0].replaceAll($[1], 'x')"},
        // Long runs of combining marks out of canonical order.
        {marks, "$[0].normalize('NFC')"},
        {marks, "$[0].normalize('NFKD')"},
        {marks, "$[0].localeCompare($[1])"},
        // Key lists checked against themselves.
        {keys + "; $ = new Proxy({}, {ownKeys: (k => () => k)($)})", "Object.keys($)"},
        {keys + "; $ = new Proxy({}, {ownKeys: (k => () => k)($)})", "Reflect.ownKeys($)"},
        {keys, "JSON.stringify({}, $)"},
        {"", "JSON.stringify({toJSON() { return [this]; }})"},
        // RegExp compilation: large classes, case-insensitive ones, wide alternations.
        {"$ = ''; for (let i = 1e5; i > 0; i--) $ += String.fromCodePoint(0x10000 + 2 * i)",
         "new RegExp('[' + $ + ']', 'u')"},
        {"$ = ''; for (let i = 3e4; i > 0; i--) $ += String.fromCharCode(0x100 + 2 * i)",
         "new RegExp('[' + $ + ']', 'i')"},
        {"$ = Array.from({length: 1e5}, (_, i) => 'w' + i).join('|')", "new RegExp($)"},
        // Iterator helpers walking a built-in iterator in C.
        {endless, "$.drop(1e8).next()"},
        {endless, "$.filter(Array.isArray).next()"},
        {endless, "$.some(Array.isArray)"},
        // Single calls far above one step.
        {"$ = Float64Array.from({length: 3e6}, (_, i) => (i * 7919) % 3e6)", "$.sort()"},
        {"", "new Uint8Array(8e6).join()"},
        // Loops around one expensive call.
        {"$ = Array.from({length: 1e5}, (_, i) => i)", "for (;;) JSON.stringify($)"},
        {"$ = [7n ** 200000n, 3n ** 100000n]", "for (;;) $[0] / $[1]"},
        {"$ = [7n ** 100000n, 3n ** 100000n]", "for (;;) $[0] * $[1]"},
        {"", "for (;;) 'ab'.repeat(1e7)"},
        {"$ = Float64Array.from({length: 1e6}, (_, i) => -i)", "for (;;) $.sort()"},
        // Script the stack-trace builder runs: it clears the hook's own errors, never the deadline's.
        // Last, as the hooks stay set for the rows after them.
        {"Error.prepareStackTrace = () => { for (;;) {} }", "new Error('x')", true},
        {"Error.prepareStackTrace = () => { for (;;) {} }", "for (;;) try { null.x; } catch (e) {}", true},
        {"Error.prepareStackTrace = () => { for (;;) {} }", "for (;;) Error.captureStackTrace({})", true},
        {"Error.prepareStackTrace = () => { for (;;) {} }", "for (;;) new DOMException('x').stack", true},
        {needle + "; Error.prepareStackTrace = () => $[0].indexOf($[1])", "new Error('x').stack", true},
        {"Error.prepareStackTrace = undefined; Error.stackTraceLimit = {valueOf() { for (;;) {} }}",
         "for (;;) new Error('x')", true},
    };
    for (const auto& c : cases) {
        js.setInterrupted(false);
        js.setDeadline(INFINITY);
        js.setCpuDeadline(INFINITY);
        if (!c.setup.empty()) {
            auto setup = js.evaluate("globalThis." + c.setup, "setup.js");
            ASSERT_TRUE(setup) << c.setup << " -> " << setup.error().description();
        }
        for (const bool cpu : {true, false}) {
            const Took took = expectInterrupted(c.probe, cpu, "expensive.js");
            // On the deadline's own clock, so that a loaded machine does not count.
            if (c.prompt) {
                EXPECT_LT(cpu ? took.cpu : took.wall, 0.05 + 0.5) << c.probe;
            }
        }
    }
    js.setInterrupted(false);
    js.setDeadline(INFINITY);
    js.setCpuDeadline(INFINITY);
    ASSERT_TRUE(js.evaluate("globalThis.$ = Error.prepareStackTrace = undefined; Error.stackTraceLimit = 10", "release.js"));
    js.collectGarbage();
    EXPECT_EQ(js.evaluate("'xyxyz'.indexOf('xyz') + /[ba]|c/.source", "after.js")->string(), "2[ba]|c");
}

// Whatever built-in a loop calls, the deadline reaches the script within that one call: the timer
// raises the engine's interrupt request, which every backward jump reads. Without it each of these
// ran 10,000 calls between two polls (up to minutes). One row per family of built-ins that charge
// nothing to the poll counter, and one single call that polls only through its charges.
TEST_P(BuiltInDeadline, LoopsAroundAnyBuiltInStopWithinACall) {
    const std::string holes = "$ = new Array(1e6)";
    const std::string dense = "$ = Array.from({length: 1e6}, (_, i) => i)";
    const std::string text = "$ = [' ' + 'ab\\u00e9'.repeat(3e5) + '\\ud800 ', 'ab\\u00e9 '.repeat(3e5)]";
    const std::string typed = "$ = Float64Array.from({length: 1e6}, (_, i) => i)";
    const struct {
        std::string setup;
        std::string probe;
    } cases[] = {
        {holes, "for (;;) $.fill(0)"},
        {"$ = JSON.stringify(Array.from({length: 2e4}, (_, i) => ({i, s: 'x'})))", "for (;;) JSON.parse($)"},
        {text, "for (;;) $[0].toUpperCase()"},
        {text, "for (;;) $[0].trim()"},
        {text, "for (;;) $[0].isWellFormed()"},
        {text, "for (;;) $[0].toWellFormed()"},
        {"", "for (;;) 'a'.padStart(2e6, 'xy')"},
        {text, "for (;;) encodeURIComponent($[1])"},
        {dense, "for (;;) $.indexOf(-1)"},
        {dense, "for (;;) $.includes(-1)"},
        {dense, "for (;;) $.lastIndexOf(-1)"},
        {dense, "for (;;) $.slice()"},
        {dense, "for (;;) $.fill(0)"},
        {dense, "for (;;) $.with(0, 1)"},
        {dense, "for (;;) $.toSpliced(0, 1)"},
        {dense, "for (;;) $.toReversed()"},
        {"$ = new ArrayBuffer(8e6)", "for (;;) $.slice(0)"},
        {typed, "for (;;) $.includes(-1)"},
        {typed, "for (;;) $.reverse()"},
        {typed, "for (;;) $.toReversed()"},
        {typed, "for (;;) $.fill(1)"},
        {typed, "for (;;) $.indexOf(-1)"},
        {typed, "for (;;) $.lastIndexOf(-1)"},
        {typed, "for (;;) $.set($)"},
        {typed, "for (;;) $.slice()"},
        {typed, "for (;;) $.copyWithin(0, 1)"},
        {"$ = {}; for (let i = 0; i < 3e5; i++) $['k' + i] = i", "for (;;) Object.keys($)"},
        {"$ = '7'.repeat(2e4)", "for (;;) BigInt($)"},
        {"$ = '7'.repeat(1e5)", "for (;;) Number($)"},
        {"$ = 'a'.repeat(2e6)", "for (;;) new RegExp($)"},
        // One compile: each forward reference scans the whole pattern.
        {"", "new RegExp('\\\\k<a>'.repeat(2e4) + '(?<a>x)')"},
    };
    for (const auto& c : cases) {
        js.setInterrupted(false);
        js.setDeadline(INFINITY);
        js.setCpuDeadline(INFINITY);
        ASSERT_TRUE(js.evaluate("globalThis.$ = undefined", "release.js"));
        js.collectGarbage();
        if (!c.setup.empty()) {
            auto setup = js.evaluate("globalThis." + c.setup, "setup.js");
            ASSERT_TRUE(setup) << c.setup << " -> " << setup.error().description();
        }
        for (const bool cpu : {true, false}) {
            const Took took = expectInterrupted(c.probe, cpu, "loop.js");
            // Each call takes a few milliseconds (a tenth of a second in the sanitizer trees), while
            // 10,000 of them between two polls took many seconds.
            if (cpu) {
                EXPECT_LT(took.cpu, 0.05 + 1) << c.probe;
            }
        }
    }
    js.setInterrupted(false);
    js.setDeadline(INFINITY);
    js.setCpuDeadline(INFINITY);
    ASSERT_TRUE(js.evaluate("globalThis.$ = undefined", "release.js"));
    js.collectGarbage();
    EXPECT_EQ(js.evaluate("[1, 2, 3].with(0, 4).join() + /(?<a>x)\\k<a>/.test('xx')", "after.js")->string(),
              "4,2,3true");
}

// One call whose own inner loop does the product of two sizes, each of which fits in memory: the
// compares of a sort or a search, the compiler's look-ups, a pass over an array-like. Each must
// charge its work so that the deadline stops the call itself.
TEST_P(BuiltInDeadline, OneCallStopsAtEitherDeadline) {
    const std::string refs = "$ = new Array(3e5).fill('\\u0100'.repeat(1e5))";
    const std::string nearly = "$ = [new Array(2e5).fill('b'.padStart(2e5, '\\u0100')), 'c'.padStart(2e5, '\\u0100')]";
    const std::string names = "$ = Array.from({length: 6e4}, (_, i) => 'v' + i); "
                              "$ = [$, Array.from({length: 6e5}, (_, i) => $[i % 6e4]).join(';')]";
    const struct {
        std::string setup;
        std::string probe;
    } cases[] = {
        // Many references to one long string: every compare runs its whole length.
        {refs, "$.sort()"},
        {refs, "$.toSorted()"},
        // A long string that differs from each element only at its end.
        {nearly, "$[0].indexOf($[1])"},
        {nearly, "$[0].includes($[1])"},
        {nearly, "$[0].lastIndexOf($[1])"},
        // A regular expression of a long literal that nearly matches at every position.
        {"$ = ['b'.padStart(1e6, 'a'), 'c'.padStart(3e5, 'a')]", "$[0].search($[1])"},
        {"$ = ['b'.padStart(1e6, 'a'), 'c'.padStart(3e5, 'a')]", "$[0].match($[1])"},
        // Sources whose every reference scans a long list of names.
        {names, "eval('{' + $[0].map(n => 'let ' + n + ' = 0;').join('') + $[1] + '}')"},
        {names, "eval($[0].map(n => 'var ' + n + ' = 0;').join('') + $[1])"},
        {names, "new Function($[0].join(), $[1])"},
        // An array-like whose every element is a missing index.
        {"$ = {raw: new Uint8Array(5e7)}", "String.raw($)"},
    };
    for (const auto& c : cases) {
        js.setInterrupted(false);
        js.setDeadline(INFINITY);
        js.setCpuDeadline(INFINITY);
        ASSERT_TRUE(js.evaluate("globalThis.$ = undefined", "release.js"));
        js.collectGarbage();
        auto setup = js.evaluate("globalThis." + c.setup, "setup.js");
        ASSERT_TRUE(setup) << c.setup << " -> " << setup.error().description();
        for (const bool cpu : {true, false}) {
            const Took took = expectInterrupted(c.probe, cpu, "one.js");
            // Without the charges each of these ran from seconds to minutes past its deadline.
            if (cpu) {
                EXPECT_LT(took.cpu, 0.05 + 1) << c.probe;
            }
        }
    }
    js.setInterrupted(false);
    js.setDeadline(INFINITY);
    js.setCpuDeadline(INFINITY);
    ASSERT_TRUE(js.evaluate("globalThis.$ = undefined", "release.js"));
    js.collectGarbage();
    EXPECT_EQ(js.evaluate("[['b', 'a'].sort().join(), ['x', 'y'].indexOf('y'), eval('{let a = 1; a + 1}')].join()",
                          "after.js")->string(),
              "a,b,1,2");
}

// Keys that shared one hash chain under the engine's old fixed string hash (each two-character block
// adds the same to h * 263 + c) spread over the table like any others: parsed in a fraction of the
// 5 s CPU deadline they took more than twice over before.
TEST_P(BuiltInDeadline, ChosenKeysDoNotShareAHashChain) {
    const std::string keys = "let keys = ['']; for (let i = 0; i < 16; i++) "
                             "keys = keys.flatMap(k => [k + 'a\\u0200', k + 'b\\u00f9']); ";
    for (const std::string probe : {
             "Object.keys(JSON.parse('{' + keys.map(k => JSON.stringify(k) + ':1').join() + '}')).length",
             "Object.keys(eval('({' + keys.map(k => JSON.stringify(k) + ':1').join() + '})')).length",
             "new Map(keys.map(k => [k, 1])).size",
         }) {
        js.setInterrupted(false);
        js.setDeadline(INFINITY);
        js.setCpuDeadline(QuickJSContext::threadCPUTime() + 5);
        auto result = js.evaluate("{" + keys + probe + "}", "keys.js");
        ASSERT_TRUE(result) << probe << " -> " << result.error().description();
        EXPECT_EQ(result->number().value_or(-1), 65536) << probe;
    }
    js.setCpuDeadline(INFINITY);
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
        {"[ 'abcabd'.indexOf('abd'), 'abcabd'.lastIndexOf('ab'), 'xyz'.includes('yz'), 'xyz'.includes('yx'),"
         "  'a-b-c'.split('-').join('|'), 'aXbXc'.replaceAll('X', '.'), 'aXbXc'.replace('X', '') ].join()",
         "3,3,true,false,a|b|c,a.b.c,abXc"},
        {"[ 'A\\u030a'.normalize('NFC') === '\\u00c5', 'a\\u0301\\u0316'.normalize('NFD') === 'a\\u0316\\u0301',"
         "  '\\ufb01'.normalize('NFKD'), 'a\\u0301'.localeCompare('\\u00e1') ].join()",
         "true,true,fi,0"},
        {"const p = new Proxy({}, {ownKeys: () => ['b', 'a'],"
         "  getOwnPropertyDescriptor: () => ({value: 1, enumerable: true, configurable: true})});"
         "let dup; try { Reflect.ownKeys(new Proxy({}, {ownKeys: () => ['a', 'b', 'a']})); } catch (e) { dup = e.name; }"
         "let cycle; const o = {}; o.o = [o]; try { JSON.stringify(o); } catch (e) { cycle = e.message; }"
         "[Object.keys(p).join(''), JSON.stringify({a: 1, b: 2, c: 3}, ['c', 'a', 'c']), dup, cycle].join('|')",
         "ba|{\"c\":3,\"a\":1}|TypeError|circular reference"},
        {"[1, [2, [3]]].flat(Infinity).concat([4], 5).join() + '|' + [1, 2].flatMap(x => [x, x * 10]).join()",
         "1,2,3,4,5|1,10,2,20"},
        {"[ /[zyxa-c]/.test('y'), /[\\u{10004}\\u{10002}]/u.test('\\u{10002}'), /[k-m]/i.test('L'),"
         "  /[k-m]/.test('L'), /w1|w2|w3/.exec('xw3')[0] ].join()",
         "true,true,true,false,w3"},
        {"[1, 2, 3, 4].values().drop(2).toArray().join() + '|' + [1, 2, 3, 4].values().filter(x => x % 2).toArray()"
         " + '|' + [1, 2, 3].values().some(x => x > 2)",
         "3,4|1,3|true"},
        {"[ new Float64Array([3, -1, 2, NaN, -0, 0]).sort().join(), new Uint8Array([1, 2]).join('-'), 'ab'.repeat(3),"
         "  Int32Array.from({length: 1000}, (_, i) => (i * 7919) % 1000).sort().every((v, i) => v === i),"
         "  10n ** 30n / 7n, 10n ** 20n * -3n ].join('|')",
         "-1,0,0,2,3,NaN|1-2|ababab|true|142857142857142857142857142857|-300000000000000000000"},
        // A stack-trace hook's own error still leaves the stack empty and the script running.
        {"Error.prepareStackTrace = () => { throw new TypeError('hook'); }; const a = new Error('x').stack;"
         "Error.prepareStackTrace = (e, frames) => e.message + frames.length; const b = new Error('y').stack;"
         "let c; try { null.x; } catch (e) { c = e.stack; } Error.prepareStackTrace = undefined; [String(a), b, c].join('|')",
         "null|y1|cannot read property 'x' of null1"},
    };
    for (const auto& c : cases) {
        auto result = js.evaluate(std::string("{") + c.source + "}", "plain.js");
        ASSERT_TRUE(result) << c.source << " -> " << result.error().description();
        EXPECT_EQ(result->string(), c.expected) << c.source;
    }
}

}  // namespace
}  // namespace bw
