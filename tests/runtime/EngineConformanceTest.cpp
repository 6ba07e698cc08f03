// One contract for every engine backend: each case runs on every backend this build carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "tests/runtime/Backends.h"

namespace bw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// As a deadline this is a time no clock reading can pass, so it means no limit.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Each case builds its own context on the backend named by the parameter, so globals, host
// functions, deadlines and limits set in one case cannot reach another. The heap limit is 64 << 20
// = 67,108,864 bytes unless a case lowers it or makes its own context.
class EngineConformance : public ::testing::TestWithParam<QuickJSBackend> {
protected:
    QuickJSContext js{64 << 20, 0x600000, GetParam()};

    // A script that fails is recorded without ending the test, and undefined stands in for its
    // result so the caller's comparison still runs. The streamed error() is read only when the
    // check has failed, which is when an error exists.
    JSResult run(const std::string& source) {
        auto result = js.evaluate(source, "test.js");
        EXPECT_TRUE(result) << source << " -> " << result.error().description();
        return result ? *result : JSResult::undefined();
    }
    // A result of another kind becomes a marker text, so the caller's comparison shows the
    // mismatch instead of reading an empty optional.
    std::string text(const std::string& source) { return run(source).string().value_or("<not a string>"); }
    // The reverse of run(): success is the recorded failure, and a default-built error is returned
    // then, since result.error() may be read only from a failed result.
    QuickJSError failure(const std::string& source) {
        auto result = js.evaluate(source, "test.js");
        EXPECT_FALSE(result) << source;
        return result ? QuickJSError{} : result.error();
    }
};

// The backend's raw value becomes the suffix of each test name, so a failure reads as .../native
// or .../boxed.
INSTANTIATE_TEST_SUITE_P(Backends, EngineConformance, ::testing::ValuesIn(test::backendsOfThisBuild()),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

TEST_P(EngineConformance, ConvertsResultsByKind) {
    const struct {
        const char* source;
        JSResult expected;
    } cases[] = {
        {"1+1", JSResult::fromNumber(2)},
        {"0.1 + 0.2", JSResult::fromNumber(0.1 + 0.2)},
        {"'ab' + 'cd'", JSResult::fromString("abcd")},
        {"'a\\u0000b'", JSResult::fromString(std::string("a\0b", 3))},
        {"'\\u00e9\\u{1F600}'", JSResult::fromString("\xC3\xA9\xF0\x9F\x98\x80")},
        // A lone surrogate leaves the engine as three ill-formed bytes, each repaired.
        {"'\\uD800x'", JSResult::fromString("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx")},
        {"({a: 1})", JSResult::undefined()},
        {"true", JSResult::undefined()},
        {"null", JSResult::undefined()},
        {"(function () {})", JSResult::undefined()},
        {"Promise.resolve(1)", JSResult::undefined()},
        {"10n", JSResult::undefined()},
    };
    // The cases share one context, so whatever a source leaves behind is still there for the
    // sources after it.
    for (const auto& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.source;
}

// Asked to, the engine answers the text of the values it otherwise answers as undefined, for tools
// that print them; strings, numbers and undefined stay what they were.
TEST_P(EngineConformance, DescribedValuesComeBackAsTheirText) {
    // The switch belongs to the context and holds for each later evaluation until it is turned
    // off.
    js.setDescribesValues(true);
    // An object shows as its JSON form, toJSON included, which is why 'mine' comes back inside
    // quotes. A cycle has no JSON form, so that object shows its own text, [object Object].
    const struct {
        const char* source;
        JSResult expected;
    } cases[] = {
        {"true", JSResult::shown("true")},
        {"1 > 2", JSResult::shown("false")},
        {"null", JSResult::shown("null")},
        {"10n ** 20n", JSResult::shown("100000000000000000000n")},
        {"({a: 1, b: [true, null, 'x']})", JSResult::shown(R"({"a":1,"b":[true,null,"x"]})")},
        {"({toJSON() { return 'mine'; }})", JSResult::shown(R"("mine")")},
        {"const o = {}; o.self = o; o", JSResult::shown("[object Object]")},
        {"({})", JSResult::shown("{}")},
        {"Promise.resolve(1)", JSResult::shown("[object Promise]")},
        {"(function f() { return 1; })", JSResult::shown("function f() { return 1; }")},
        {"Symbol('s')", JSResult::shown("Symbol(s)")},
        {"'text'", JSResult::fromString("text")},
        {"2.5", JSResult::fromNumber(2.5)},
        {"undefined", JSResult::undefined()},
    };
    // One context serves all rows, so a top-level const name such as o can be declared by one row
    // only; a second declaration would be a SyntaxError.
    for (const auto& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.source;
    // Turning the switch off must restore the plain conversion in the same context: true answered
    // its text above and is undefined again here.
    js.setDescribesValues(false);
    EXPECT_EQ(run("true"), JSResult::undefined());
}

// An error becomes one text: name, colon, message, and for Error objects the stack on the lines
// after it. A thrown value of another shape is turned into text by the rules the table below walks
// through.
TEST_P(EngineConformance, ThrownValuesBecomeExceptionTexts) {
    // The function and its throw stand on the first line and the call on the second, so the frame
    // of where() has to name test.js:1. The column after it is left open.
    const QuickJSError error = failure("function where() { throw new Error('x'); }\nwhere();");
    EXPECT_EQ(error.kind, QuickJSError::Kind::exception);
    EXPECT_THAT(error.text, StartsWith("Error: x\n"));
    EXPECT_THAT(error.text, HasSubstr("at where (test.js:1"));

    // The last fallbacks show in two rows. When toString itself throws, the object's JSON form is
    // used, giving {"code":7}. When the name getter throws but a message is readable, the object
    // still counts as error-like and the name defaults to Error, giving "Error: m".
    const struct {
        const char* source;
        const char* text;
    } cases[] = {
        {"throw 42", "42"},
        {"throw 'plain'", "plain"},
        {"throw null", "null"},
        // Not error-like (no name, no message): the value as thrown, its own text or its JSON form.
        {"throw {}", "{}"},
        {"throw {toString() { return 'x'; }}", "x"},
        {"throw {code: 7, stack: 'S'}", "{\"code\":7,\"stack\":\"S\"}"},
        {"throw [1, 2]", "1,2"},
        {"throw new Map()", "[object Map]"},
        {"const o = {}; o.self = o; throw o", "[object Object]"},
        {"throw {toString() { throw 1; }, code: 7}", "{\"code\":7}"},
        {"throw {name: 'Custom', message: 'm'}", "Custom: m"},
        {"throw {get name() { throw 1; }, message: 'm'}", "Error: m"},
        // Neither error-like objects nor texts: as thrown.
        {"throw Symbol('x')", "Symbol(x)"},
        {"throw function f() {}", "function f() {}"},
        {"throw undefined", "undefined"},
        {"throw true", "true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.source).text, c.text) << c.source;
        // Describing a thrown value can run script code such as toString or a getter, which may
        // throw again. The sum shows that nothing of this stays behind to disturb the next
        // evaluation.
        EXPECT_EQ(run("1+1").number(), 2) << "usable after " << c.source;
    }
    // A source that does not parse is reported through the same error text, though none of it has
    // run.
    EXPECT_THAT(failure("let = ;").text, StartsWith("SyntaxError: "));
}

TEST_P(EngineConformance, StringHostFunctionReceivesArgumentTexts) {
    std::vector<std::string> seen;
    // Each call overwrites seen, so every check below sees the arguments of the latest call alone.
    js.registerFunction("f", [&](const std::vector<std::string>& args) {
        seen = args;
        return HostReturn::undefined();
    });
    // Numbers arrive as JavaScript would print them, so -0 reads "0" and 1e15 is written out in
    // full. Booleans and null arrive as empty texts, yet keep their place in the list.
    run("f(1, 2.5, 1e15, -0, 'x', true, null)");
    EXPECT_THAT(seen, ElementsAre("1", "2.5", "1000000000000000", "0", "x", "", ""));

    // JavaScript switches to exponent form at 1e21, so 2 ** 53 still comes as 9007199254740992
    // while 1e21 comes as 1e+21.
    run("f(-42, 0.1, 1e21, 999999999999999, 123456789012345.6, 2 ** 53, NaN, -Infinity)");
    EXPECT_THAT(seen, ElementsAre("-42", "0.1", "1e+21", "999999999999999", "123456789012345.6",
                                  "9007199254740992", "NaN", "-Infinity"));

    run("f(undefined, {}, [1], 'a\\u0000b', '\\uD800', '\\u00e9')");
    EXPECT_THAT(seen, ElementsAre("", "", "", "a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xC3\xA9"));

    // A call without arguments gives an empty list, not a list holding an empty text.
    run("f()");
    EXPECT_TRUE(seen.empty());
}

TEST_P(EngineConformance, HostAnswersBecomeScriptValues) {
    // The script side reports type and value together. HostReturn::null() reads "object:null"
    // because typeof null is "object", and an empty buffer is still an ArrayBuffer of byteLength
    // 0, not undefined.
    const struct {
        HostReturn answer;
        const char* expected;
    } cases[] = {
        {HostReturn::string("hi"), "string:hi"},
        {HostReturn::string(std::string("a\0b", 3)), "string:a"},  // ends at the first U+0000
        {HostReturn::number(3), "number:3"},
        {HostReturn::number(-0.5), "number:-0.5"},
        {HostReturn::arrayBuffer({1, 2, 3}), "buffer:3:1,2,3"},
        {HostReturn::arrayBuffer({}), "buffer:0:"},
        {HostReturn::undefined(), "undefined:undefined"},
        {HostReturn::null(), "object:null"},
    };
    for (const auto& c : cases) {
        // Registering the same name again replaces the closure of the round before. The closure
        // refers to this round's row, which outlives the one call made to it below.
        js.registerFunction("answer", [&](const std::vector<std::string>&) { return c.answer; });
        EXPECT_EQ(text("(function () { const r = answer();"
                       "  return r instanceof ArrayBuffer ? 'buffer:' + r.byteLength + ':' + new Uint8Array(r).join()"
                       "                                  : typeof r + ':' + String(r); })()"),
                  c.expected);
    }
}

TEST_P(EngineConformance, HostFunctionsHaveTheirLengthsAndLatestRegistrationWins) {
    js.registerFunction("f", [](const auto&) { return HostReturn::string("first"); });
    js.registerFunction("f", [](const auto&) { return HostReturn::string("second"); });
    js.registerWordsFunction("w", [](double, std::span<const double>, const std::string&) {});
    js.registerOpsFunction("o", [](std::span<const int32_t>, std::span<const uint8_t>) {});
    // The expression starts with a string, so the lengths are appended as digits and not added:
    // "second:" + 2 + 3 + 2 gives "second:232". The lengths are 2 for a string function, 3 for a
    // words function and 2 for an ops function.
    EXPECT_EQ(text("f() + ':' + f.length + w.length + o.length"), "second:232");
}

TEST_P(EngineConformance, HostFunctionThatRegistersOthersKeepsItsOwnState) {
    // The registrations grow the callback table while this callback runs out of it; the closure is
    // small enough to live inside its table entry.
    const std::string answer = "still here";
    // The closure holds only references, answer and the fixture among them, and reads both during
    // and after the registrations. If growing the table destroyed or moved it while it runs, those
    // reads would go through dead storage.
    js.registerFunction("grow", [&](const std::vector<std::string>&) {
        for (int i = 0; i < 32; ++i)
            js.registerFunction("g" + std::to_string(i), [](const auto&) { return HostReturn::undefined(); });
        return HostReturn::string(answer);
    });
    EXPECT_EQ(text("grow()"), "still here");
}

TEST_P(EngineConformance, ReleasedFromItsOwnHostFunctionTheEngineFinishesTheRun) {
    // This context is held apart from the fixture's own, because the case destroys it in the
    // middle of a run.
    auto owner = std::make_unique<QuickJSContext>(64 << 20, 0x600000, GetParam());
    // The owner is empty once the callback has run, so the evaluation starts through this plain
    // pointer, which must not be used after evaluate returns.
    QuickJSContext* context = owner.get();
    // The first call destroys the context while the script is still on the stack. The second
    // resets an owner that is already empty, which does nothing, and must still reach this closure
    // and answer "closed".
    context->registerFunction("close", [&](const std::vector<std::string>&) {
        owner.reset();
        return HostReturn::string("closed");
    });
    auto result = context->evaluate("close() + ':' + close()", "test.js", false);
    ASSERT_TRUE(result) << result.error().description();
    // The result is read after its context is gone, so it has to own its text.
    EXPECT_EQ(result->string(), "closed:closed");
}

TEST_P(EngineConformance, FailingHostCallbackAnswersUndefined) {
    // A C++ exception thrown by a callback ends at the host boundary: the script sees an ordinary
    // undefined and goes on.
    js.registerFunction("boom", [](const std::vector<std::string>&) -> HostReturn {
        throw std::runtime_error("host failure");
    });
    // A words function also answers undefined when it refuses its arguments, so the flag is what
    // shows that the callback was entered and threw.
    bool called = false;
    js.registerWordsFunction("w", [&](double, std::span<const double>, const std::string&) {
        called = true;
        throw std::runtime_error("host failure");
    });
    // String() turns undefined into text, so both answers can be joined and compared in one
    // evaluation.
    EXPECT_EQ(text("String(boom()) + ':' + String(w(1, new Float64Array(1), 't'))"), "undefined:undefined");
    EXPECT_TRUE(called);
}

TEST_P(EngineConformance, WordsFunctionReadsTheScriptsArray) {
    double number = 0;
    std::vector<double> words;
    std::string received;
    int calls = 0;
    // The span shows the script's array only for the length of the call, so the numbers are copied
    // out here to be checked later.
    js.registerWordsFunction("w", [&](double n, std::span<const double> buffer, const std::string& t) {
        ++calls;
        number = n;
        words.assign(buffer.begin(), buffer.end());
        received = t;
    });
    // The text ends in U+0000 and a letter that takes two bytes in UTF-8, so the callback must get
    // 1 + 1 + 2 = 4 bytes. A string host function would have stopped after the t.
    EXPECT_EQ(text("String(w(7, new Float64Array([1.5, 2, 3]), 't\\u0000\\u00fc'))"), "undefined");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(number, 7);
    EXPECT_THAT(words, ElementsAre(1.5, 2, 3));
    EXPECT_EQ(received, std::string("t\0\xC3\xBC", 4));  // U+0000 kept

    // The buffer holds four doubles, 0, 4, 5, 0, and the view starts at byte 8 with a length of 2.
    // The callback has to see 4 and 5, which shows that both the offset and the length of the view
    // are kept.
    run("const view = new Float64Array(new ArrayBuffer(32), 8, 2); view[0] = 4; view[1] = 5; w(0.5, view, '')");
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(words, ElementsAre(4, 5));
}

TEST_P(EngineConformance, OpsFunctionReadsTheScriptsArrayAndBytes) {
    std::vector<int32_t> words;
    std::string bytes;
    // An ops function gets its text as raw bytes with a length, not as a std::string.
    js.registerOpsFunction("o", [&](std::span<const int32_t> w, std::span<const uint8_t> t) {
        words.assign(w.begin(), w.end());
        bytes.assign(t.begin(), t.end());
    });
    EXPECT_EQ(text("String(o(new Int32Array([-1, 2, 2147483647]), 'op\\u0000\\u00e9'))"), "undefined");
    EXPECT_THAT(words, ElementsAre(-1, 2, 2147483647));
    // The expected string names its length, 2 + 1 + 2 = 5 bytes, because a bare literal would end
    // at the zero byte.
    EXPECT_EQ(bytes, std::string("op\0\xC3\xA9", 5));
}

// A refused call is quiet: it answers undefined, throws nothing into the script and never enters
// the callback.
TEST_P(EngineConformance, WordsAndOpsFunctionsRefuseWrongKinds) {
    int calls = 0;
    js.registerWordsFunction("w", [&](double, std::span<const double>, const std::string&) { ++calls; });
    js.registerOpsFunction("o", [&](std::span<const int32_t>, std::span<const uint8_t>) { ++calls; });
    // transfer() moves the memory to a new buffer, so f64 and i32 keep the right array type but
    // have no elements left to read.
    run("var gone = new ArrayBuffer(16); var f64 = new Float64Array(gone); var i32 = new Int32Array(gone);"
        "gone.transfer();");
    // Each row breaks one requirement: the element type of the array, a text that is present and a
    // string, a number that is not given as a string, or memory that is still attached.
    const char* refused[] = {
        "w(1, new Float32Array(3), 't')",
        "w(1, new Float64Array(3))",
        "w(1, new Float64Array(3), 5)",
        "w('1', new Float64Array(3), 't')",
        "w(1, [1, 2, 3], 't')",
        "w(1, new DataView(new ArrayBuffer(8)), 't')",
        "w(1, f64, 't')",  // detached
        "o(new Uint32Array(2), 't')",
        "o(new Int32Array(2))",
        "o(new Int32Array(2), 5)",
        "o([1], 't')",
        "o(i32, 't')",  // detached
    };
    for (const char* call : refused) {
        EXPECT_EQ(text(std::string("String(") + call + ")"), "undefined") << call;
        // A refusal leaves nothing pending that a later operation could mistake for its own error.
        auto module = js.evaluate("import {x} from 'nowhere';", "m.js", true);
        ASSERT_FALSE(module);
        // Reading a detached view raises an error inside the engine, as the helper tests show. Had
        // the refusal left it pending, this import could have reported that error in place of its
        // own.
        EXPECT_THAT(module.error().text, Not(HasSubstr("detached"))) << call;
    }
    EXPECT_EQ(calls, 0);
}

TEST_P(EngineConformance, WallDeadlineStopsAnEndlessLoop) {
    // The deadline is the present moment, and only a time strictly past it stops a script, so the
    // loop ends soon after the clock has moved on.
    js.setDeadline(systemUptime());
    const QuickJSError error = failure("for (;;) {}");
    EXPECT_EQ(error.kind, QuickJSError::Kind::exception);
    EXPECT_THAT(error.text, HasSubstr("interrupted"));
    EXPECT_TRUE(js.interrupted());
    // The engine never clears the flag or moves a deadline: a script cannot catch the stop either.
    EXPECT_THAT(failure("try { for (;;) {} } catch (e) {} 1").text, HasSubstr("interrupted"));
    EXPECT_TRUE(js.interrupted());

    // Both resets are needed: opening the deadline alone would leave interrupted() answering true,
    // and clearing the flag alone would leave a deadline in force that has already passed.
    js.setInterrupted(false);
    js.setDeadline(infinity);
    EXPECT_EQ(run("1+1").number(), 2);
    EXPECT_FALSE(js.interrupted());

    // Where it stopped, whether the script's own poll or a built-in's threw it, though every later
    // call interrupts, the stack accessor's too.
    for (const char* source : {"for (;;) {}", "for (;;) [1].map(x => x)"}) {
        js.setInterrupted(false);
        // The 50 ms let the script get into its loop before it is stopped, so there is a frame for
        // the error text to name.
        js.setDeadline(systemUptime() + 0.05);
        EXPECT_THAT(failure(source).text, StartsWith("InternalError: interrupted\n    at ")) << source;
    }
}

TEST_P(EngineConformance, CpuDeadlineStopsAnEndlessLoop) {
    // The limit counts CPU time used by this thread. The loop never sleeps, so it uses that time
    // up by itself, with the wall deadline left open.
    js.setCpuDeadline(QuickJSContext::threadCPUTime());
    EXPECT_THAT(failure("for (;;) {}").text, HasSubstr("interrupted"));
    EXPECT_TRUE(js.interrupted());
}

TEST_P(EngineConformance, OpenOrNaNDeadlinesNeverStopAScript) {
    // A comparison with NaN is false, so a check for a time past the deadline never succeeds, and
    // NaN acts like infinity in either place.
    const double deadlines[][2] = {{infinity, infinity}, {NAN, NAN}, {NAN, infinity}, {infinity, NAN}};
    for (const auto& d : deadlines) {
        js.setDeadline(d[0]);
        js.setCpuDeadline(d[1]);
        // Three million turns take the loop through the engine's interrupt check many times; a
        // short script might finish before the deadlines were looked at.
        EXPECT_EQ(run("(function () { let n = 0; for (let i = 0; i < 3e6; i++) n++; return n; })()").number(), 3e6);
        EXPECT_FALSE(js.interrupted());
    }
}

TEST_P(EngineConformance, MemoryLimitRefusesAndTheEngineRecovers) {
    // The limit drops to 1,048,576 bytes on a live context. At 8 bytes or more an element, an
    // array of 10,000 takes at least 80,000 bytes, so no more than thirteen fit.
    js.setMemoryLimit(1 << 20);
    const QuickJSError error = failure("(function () { const a = []; for (;;) a.push(new Array(10000).fill(1)); })()");
    EXPECT_THAT(error.text, StartsWith("InternalError: out of memory"));
    // The lower limit stays in force, so the next script has to fit beside whatever the failed one
    // left; collecting first gives that room back.
    js.collectGarbage();
    EXPECT_EQ(run("[1, 2, 3].map(x => x * 2).join()").string(), "2,4,6");
    EXPECT_GT(js.memoryUsed(), 0);
    EXPECT_LT(js.memoryUsed(), 1 << 20);
}

// A plain test, not one per backend, because it needs both engines side by side.
TEST(EngineConformanceAcrossBackends, BothBackendsOfferTheSameGlobals) {
    if (!isBoxedAvailable()) GTEST_SKIP() << "no boxed backend in this build";
    // Sorting makes the comparison one of names alone, whatever order the engine lists its globals
    // in.
    const char* const names = "Object.getOwnPropertyNames(globalThis).sort().join(' ')";
    QuickJSContext native{64 << 20, 0x600000, QuickJSBackend::native};
    QuickJSContext boxed{64 << 20, 0x600000, QuickJSBackend::boxed};
    const auto nativeNames = native.evaluate(names, "g.js");
    const auto boxedNames = boxed.evaluate(names, "g.js");
    // Both results are dereferenced below, so a failure of either has to end the test here.
    ASSERT_TRUE(nativeNames && boxedNames);
    EXPECT_EQ(nativeNames->string(), boxedNames->string());
    EXPECT_THAT(nativeNames->string().value_or(""), HasSubstr("SharedArrayBuffer"));
    EXPECT_EQ(native.evaluate("typeof Atomics", "g.js")->string(), "undefined");
}

TEST_P(EngineConformance, RunningOutOfMemoryOnSmallObjectsIsStillOutOfMemory) {
    // Without room for the error object the engine throws null; the run still reads as out of memory.
    const char* const sources[] = {
        "(function () { const a = []; for (;;) a.push({x: 1}); })()",
        "(function () { const a = []; for (;;) a.push([1]); })()",
        "(function () { const o = {}; for (let i = 0; ; i++) o['p' + i] = i; })()",
        "(function () { let a = []; try { for (;;) a.push({x: 1}); } catch (e) { a = null; } throw null; })()",
    };
    // Each source gets a fresh context, so every one meets the same 2,000,000 bytes. The last
    // source catches the refusal, drops its array and throws null itself; the run still reads as
    // out of memory because it met the limit on the way.
    for (const char* source : sources) {
        QuickJSContext small{2'000'000, 0x600000, GetParam()};
        auto result = small.evaluate(source, "oom.js");
        ASSERT_FALSE(result) << source;
        EXPECT_THAT(result.error().text, StartsWith("InternalError: out of memory")) << source;
        // The next run starts afresh: a thrown null is a thrown null again.
        small.collectGarbage();
        // The same thrown null that counted as out of memory in the run before must now read
        // "null", so the mark may not outlive its run.
        auto next = small.evaluate("throw null", "next.js");
        ASSERT_FALSE(next) << source;
        EXPECT_EQ(next.error().text, "null") << source;
    }
}

// A host function hears whether the run met the memory limit, though the script caught what was
// thrown; asking clears it, and each run starts afresh.
TEST_P(EngineConformance, AHostFunctionAsksWhetherTheRunRanOutOfMemory) {
    QuickJSContext small{2'000'000, 0x600000, GetParam()};
    std::vector<std::string> heard;
    small.registerFunction("ask", [&](const std::vector<std::string>& args) {
        // Two questions in a row show that the first takes the mark away: if it did not, the note
        // would end in " twice".
        const bool first = small.takeOutOfMemory();
        const bool again = small.takeOutOfMemory();
        heard.push_back(args.at(0) + (first ? " out of memory" : " fine") + (again ? " twice" : ""));
        return HostReturn::undefined();
    });
    // The marks run in order: nothing has failed at 'before', the endless push meets the limit,
    // 'caught' hears of it and clears it, and 'after' hears nothing though it belongs to the same
    // run.
    auto result = small.evaluate(
        "ask('before'); try { (() => { const a = []; for (;;) a.push({x: 1}); })(); } catch (e) { ask('caught'); }"
        "ask('after');",
        "oom.js");
    ASSERT_TRUE(result) << result.error().description();
    ASSERT_TRUE(small.evaluate("ask('next')", "next.js"));
    EXPECT_THAT(heard, ElementsAre("before fine", "caught out of memory", "after fine", "next fine"));
    EXPECT_FALSE(small.takeOutOfMemory());
}

// Object.keys of a proxy turns its keys into atoms; when the atom table cannot grow, the engine
// fails without an exception value (the script's catch would see an uninitialized value).
TEST_P(EngineConformance, AnAtomTableThatCannotGrowIsOutOfMemory) {
    // Where the boxed engine's smaller records put that failure is no single size: the native
    // layout meets it at these figures.
    if (GetParam() != QuickJSBackend::native) GTEST_SKIP() << "sized for the native layout";
    // The 8 MiB hold the 100,000 key strings, but not the atoms that Object.keys then asks for.
    QuickJSContext small{8 << 20, 0x600000, GetParam()};
    const char* const source =
        "const keys = []; for (let i = 0; i < 1e5; i++) keys.push('k' + i);"
        "Object.keys(new Proxy({}, {ownKeys: () => keys}));";
    auto result = small.evaluate(source, "atoms.js");
    ASSERT_FALSE(result);
    // The whole text is compared, not just its start: there is no error object here, so no stack
    // may follow.
    EXPECT_EQ(result.error().text, "InternalError: out of memory");
}

TEST_P(EngineConformance, StackLimitEndsRunawayRecursion) {
    // The + 1 waits for the inner call, so each frame stays on the stack and the recursion must
    // reach the limit.
    EXPECT_THAT(failure("function down(n) { return down(n + 1) + 1; } down(0)").text, StartsWith("RangeError: "));
    // After the overflow the same context still recurses 500 deep, so the limit leaves room for
    // ordinary scripts and the failed run has given its stack back.
    EXPECT_EQ(run("(function count(n) { return n ? count(n - 1) + 1 : 0; })(500)").number(), 500);
}

TEST_P(EngineConformance, MemoryUsageHasTheElevenFigures) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : js.memoryUsage()) {
        keys.push_back(key);
        EXPECT_GE(value, 0) << key;
    }
    // The order of the keys is free, but the set is exact: a missing or an added figure fails the
    // check.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("malloc", "used", "atoms", "strings", "objects", "properties",
                                                      "shapes", "functions", "bytecode", "pc2line", "binary"));
    EXPECT_GT(js.memoryUsage()["malloc"], 0);
}

TEST_P(EngineConformance, CapturedFunctionSurvivesItsGlobal) {
    run("globalThis.f = function (...a) { return 'f:' + a.join('|'); }; var n = 5;");
    // Capture answers false both for a global that holds something other than a function and for
    // one that does not exist.
    EXPECT_FALSE(js.captureGlobalFunction("n"));
    EXPECT_FALSE(js.captureGlobalFunction("missing"));
    ASSERT_TRUE(js.captureGlobalFunction("f"));
    // From here the global f is the number 1, so the calls below succeed only if the captured
    // function is used before the global is looked up.
    run("delete globalThis.f; globalThis.f = 1;");
    EXPECT_EQ(js.call("f", {})->string(), "f:");
    EXPECT_EQ(js.call("f", {"a", "b"})->string(), "f:a|b");

    run("globalThis.f = function () { return 'again'; };");
    // Capturing the same name again replaces the function held before, as the answer 'again'
    // shows.
    ASSERT_TRUE(js.captureGlobalFunction("f"));
    run("globalThis.f = null;");
    EXPECT_EQ(js.call("f", {})->string(), "again");
}

TEST_P(EngineConformance, CallPassesArgumentsWhole) {
    run("function g(s, t) { return s.length + ':' + (t === undefined ? 'none' : t); }");
    // Call arguments keep U+0000, so s.length is 3, unlike the texts a string host function
    // receives. An argument that is not passed is undefined in the script.
    EXPECT_EQ(js.call("g", {std::string("a\0b", 3)})->string(), "3:none");
    // Arguments are read as UTF-8: the two bytes C3 A9 become one character.
    EXPECT_EQ(js.call("g", {"\xC3\xA9", "x"})->string(), "1:x");
}

TEST_P(EngineConformance, CallOfSomethingElseIsNotAFunction) {
    run("var n = 5; function thrower() { throw new TypeError('no'); }");
    for (const char* name : {"n", "missing"}) {
        auto result = js.call(name, {});
        ASSERT_FALSE(result);
        // A number and a missing global give the same error, which carries the name that was
        // called and is of another kind than a thrown exception.
        EXPECT_EQ(result.error(), QuickJSError::notAFunction(name));
        EXPECT_EQ(result.error().description(), std::string(name) + " is not a function");
    }
    auto thrown = js.call("thrower", {});
    ASSERT_FALSE(thrown);
    // What the called function throws is described as in evaluate, with the stack after the
    // message.
    EXPECT_THAT(thrown.error().text, StartsWith("TypeError: no\n"));
}

TEST_P(EngineConformance, PendingJobsRunAHundredPerCall) {
    run("var count = 0; for (let i = 0; i < 150; i++) Promise.resolve().then(() => count++);");
    EXPECT_TRUE(js.hasPendingJob());
    int errors = 0;
    // One call runs at most 100 jobs, so 50 of the 150 are left and the host gets control back in
    // between. Evaluating count does not run them either: it reads 100 and a job is still pending.
    js.executePendingJobs([&](const QuickJSError&) { ++errors; });
    EXPECT_EQ(run("count").number(), 100);
    EXPECT_TRUE(js.hasPendingJob());
    js.executePendingJobs([&](const QuickJSError&) { ++errors; });
    EXPECT_EQ(run("count").number(), 150);
    EXPECT_FALSE(js.hasPendingJob());
    EXPECT_EQ(errors, 0);
}

TEST_P(EngineConformance, FailingJobIsReportedAndTheOthersRun) {
    // The failing job stands between two good ones, so done reaches 2 only if the queue goes on
    // after the failure.
    run("var done = 0; queueMicrotask(() => done++); queueMicrotask(() => { throw new Error('job'); });"
        "queueMicrotask(() => done++);");
    std::vector<QuickJSError> errors;
    // A job has no caller to return an error to, so its failure goes to this handler.
    js.executePendingJobs([&](const QuickJSError& e) { errors.push_back(e); });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].text, StartsWith("Error: job\n"));
    EXPECT_EQ(run("done").number(), 2);
}

TEST_P(EngineConformance, ModuleEvaluationRunsAndAnswersUndefined) {
    // The last argument makes the source a module. Its exports are not part of the result, so the
    // value is read back through a global.
    auto result = js.evaluate("export const x = 1; globalThis.fromModule = x + 1;", "m.js", true);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_TRUE(result->isUndefined());
    EXPECT_EQ(run("fromModule").number(), 2);
    // A top-level await on jobs: they run, and the module answers its outcome, not its promise.
    result = js.evaluate("await null; globalThis.fromModule = await Promise.resolve(3);", "m.js", true);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_TRUE(result->isUndefined());
    EXPECT_EQ(run("fromModule").number(), 3);
    // One that waits on something no job settles answers its promise.
    js.setDescribesValues(true);
    // Descriptions are on for this check, because without them the unsettled promise would come
    // back as undefined, just like a finished module.
    EXPECT_EQ(js.evaluate("await new Promise(() => {});", "m.js", true)->shownText(), "[object Promise]");
}

// A module's body that throws rejects the module's promise; the evaluation fails with what it threw.
TEST_P(EngineConformance, AModuleThatThrowsFailsItsEvaluation) {
    const struct {
        const char* source;
        const char* error;
    } cases[] = {
        {"throw new TypeError('in module');", "TypeError: in module\n    at <anonymous> (m.js:1:"},
        {"globalThis.ran = 1; throw 'plain';", "plain"},
        {"import { nothing } from 'elsewhere';", "ReferenceError: could not load module 'elsewhere'"},
        // After a top-level await.
        {"await Promise.reject(new Error('r'));", "Error: r\n    at <anonymous> (m.js:1:"},
        {"await null; throw Symbol('late');", "Symbol(late)"},
    };
    for (const auto& c : cases) {
        auto result = js.evaluate(c.source, "m.js", true);
        ASSERT_FALSE(result) << c.source;
        // Only the start is compared, so the column and any further frames stay open.
        EXPECT_THAT(result.error().text, StartsWith(c.error)) << c.source;
    }
    // The second module set ran before it threw: what a module did before failing stays done.
    EXPECT_EQ(run("ran").number(), 1);
}

}  // namespace
}  // namespace bw
