// What the boxed engine adds to the common engine contract: its limits, its answers and its creation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/BoxedQuickJS.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "WidgetSandbox/runtime/box/qjsbox_testing.h"

namespace bw {

namespace {

// Limits of 32 MiB of memory and 6 MiB of stack. A failed creation throws, so the tests can use
// the result unchecked.
std::shared_ptr<BoxedQuickJS> boxed() {
    auto engine = BoxedQuickJS::create(32 << 20, 0x600000);
    if (!engine) throw std::runtime_error(engine.error().description());
    return std::move(engine).value();
}

// Flattens a result into one string for comparison. Numbers go through std::to_string and so carry
// six decimals, 2 becoming "2.000000"; whatever is neither a string nor a number reads as
// "undefined".
std::string evaluated(QuickJSEngine& js, const std::string& source) {
    auto result = js.evaluate(source, "<test>", false);
    if (!result) return "error: " + result.error().description();
    if (auto s = result->string()) return *s;
    if (auto n = result->number()) return "number: " + std::to_string(*n);
    return "undefined";
}

}  // namespace

TEST(BoxedQuickJS, HostFunctionsSeeAtMostEightArgumentTexts) {
    auto js = boxed();
    std::vector<std::string> seen;
    js->registerFunction("h", [&](const std::vector<std::string>& args) {
        seen = args;
        return HostReturn::undefined();
    });
    // Nine arguments go in and eight texts come out. Numbers are spelled as JavaScript prints
    // them, so -0 is "0"; true and null become empty texts, and 'a\0b' ends at its NUL.
    EXPECT_EQ(evaluated(*js, "String(h(3, 2.5, -0, true, null, 'a\\0b', 1e21, 8, 9))"), "undefined");
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "2.5", "0", "", "", "a", "1e+21", "8"}));
    EXPECT_EQ(evaluated(*js, "h.length"), "number: 2.000000");
}

TEST(BoxedQuickJS, HostAnswersReachTheScript) {
    auto js = boxed();
    HostReturn answer;
    // Captures answer by reference, so each row below changes what the registered function
    // returns.
    js->registerFunction("h", [&](const std::vector<std::string>&) { return answer; });
    const char* describe =
        "(v => v === undefined ? 'undefined' : v === null ? 'null' : v instanceof ArrayBuffer ?"
        " 'bytes:' + v.byteLength : typeof v + ':' + String(v))(h())";
    // The first row shows that a string answer also ends at its first NUL: five bytes are given
    // and "ab" arrives.
    struct {
        HostReturn answer;
        std::string expected;
    } cases[] = {
        {HostReturn::string(std::string("ab\0cd", 5)), "string:ab"},
        {HostReturn::null(), "null"},
        {HostReturn::undefined(), "undefined"},
        {HostReturn::number(-1.5), "number:-1.5"},
        {HostReturn::arrayBuffer({}), "bytes:0"},
        {HostReturn::arrayBuffer({1, 2, 3}), "bytes:3"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        EXPECT_EQ(evaluated(*js, describe), c.expected);
    }
}

TEST(BoxedQuickJS, CallLimitsAndErrors) {
    auto js = boxed();
    ASSERT_EQ(evaluated(*js, "function f(...a) { return a.join(','); } 0"), "number: 0.000000");
    std::vector<std::string> nine(9, "x");
    // The count is checked before the name: even "nothing", which does not exist, gets the message
    // about arguments.
    for (const char* name : {"f", "nothing"}) {
        auto result = js->call(name, nine);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), QuickJSError::engineFault(std::string("more than 8 arguments to ") + name));
    }
    auto notFunction = js->call("nothing", {});
    ASSERT_FALSE(notFunction);
    EXPECT_EQ(notFunction.error(), QuickJSError::notAFunction("nothing"));
    // Unlike the texts of host functions, call arguments and string results keep their NULs. The
    // six bytes are "a", a comma, the three of "b\0c", a comma and an empty text.
    auto joined = js->call("f", {"a", std::string("b\0c", 3), ""});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->string(), std::string("a,b\0c,", 6));
}

TEST(BoxedQuickJS, SixteenCapturesAtATime) {
    auto js = boxed();
    ASSERT_TRUE(js->evaluate("for (let i = 0; i < 17; i++) globalThis['f' + i] = () => i;", "<t>", false));
    for (int i = 0; i < 16; i++) EXPECT_TRUE(js->captureGlobalFunction("f" + std::to_string(i))) << i;
    // All 16 slots are taken, so a seventeenth function finds none.
    EXPECT_FALSE(js->captureGlobalFunction("f16"));
    EXPECT_FALSE(js->captureGlobalFunction("f3"));  // the new slot would be taken before the old is released
}

TEST(BoxedQuickJS, InterruptedCannotBeSetFromOutside) {
    auto js = boxed();
    // Setting the flag by hand has no effect, though clearing it works, as the end of the test
    // shows. Only a passed deadline raises it; 0 has already gone by, so the loop is stopped.
    js->setInterrupted(true);
    EXPECT_FALSE(js->interrupted());
    js->setDeadline(0);
    auto stopped = js->evaluate("for (;;) {}", "<t>", false);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(js->interrupted());
    js->setInterrupted(false);
    EXPECT_FALSE(js->interrupted());
}

TEST(BoxedQuickJS, MemoryUsageHasTheElevenKeys) {
    auto js = boxed();
    auto usage = js->memoryUsage();
    std::vector<std::string> keys;
    for (const auto& [key, value] : usage) keys.push_back(key);
    // The keys are compared in iteration order, so they must come out alphabetically as well as
    // complete.
    EXPECT_EQ(keys, (std::vector<std::string>{"atoms", "binary", "bytecode", "functions", "malloc", "objects",
                                              "pc2line", "properties", "shapes", "strings", "used"}));
    EXPECT_GT(usage["used"], 0);
    EXPECT_GT(js->memoryUsed(), 0);
}

TEST(BoxedQuickJS, CallsFromInsideAHostFunctionAreRefused) {
    auto js = boxed();
    std::vector<QuickJSError> errors;
    // Starts as true, so that false afterwards can only come from the refused capture.
    bool captured = true;
    // js is captured by reference: a copy of the shared pointer inside the engine's own function
    // would keep the engine alive forever.
    js->registerFunction("h", [&](const std::vector<std::string>&) {
        // Only failures are recorded, so exactly three entries below mean that all three calls
        // were refused.
        if (auto r = js->evaluate("1", "<inner>", false); !r) errors.push_back(r.error());
        if (auto r = js->call("h", {}); !r) errors.push_back(r.error());
        if (auto r = js->compileBytecode("1", "<inner>"); !r) errors.push_back(r.error());
        captured = js->captureGlobalFunction("h");
        return HostReturn::string("outer");
    });
    // The refusals stay inside the host function; the outer call still completes and delivers its
    // answer.
    EXPECT_EQ(evaluated(*js, "h()"), "outer");
    const auto refused = QuickJSError::engineFault(
        "a call into the boxed engine was refused (it was made from inside one of its host functions)");
    EXPECT_EQ(errors, (std::vector<QuickJSError>{refused, refused, refused}));
    EXPECT_FALSE(captured);
}

TEST(BoxedQuickJS, CreationFailureBecomesTheUnavailableReason) {
    // Applies to the next engine start, so it has to come right before the create it is meant for.
    qjsbox_testing_fail_next_init(-3);
    auto failed = BoxedQuickJS::create(0, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), QuickJSError::engineFault("the engine did not start inside the box"));
    // What a context makes of it: EngineContext.UnavailableEngineFailsEveryEvaluationWithItsReason.
}

// Both builds must give the same Math results, number texts and bytecode.
TEST(BoxedQuickJS, AgreesWithTheNativeBackend) {
    // The seeded generator feeds both engines the same inputs, which Math.random would not. Its
    // products can pass 2^53 and be rounded, but equally on both sides. Each of 300 rounds adds 23
    // * 3 + 2 = 71 numbers, 21300 in all, and printing them in full exposes a difference in the
    // last bit.
    const std::string script =
        "(() => { let seed = 7; const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;"
        " const fns = ['sin', 'cos', 'tan', 'asin', 'acos', 'atan', 'sinh', 'cosh', 'tanh', 'asinh', 'acosh', 'atanh',"
        "  'exp', 'expm1', 'log', 'log1p', 'log2', 'log10', 'cbrt', 'sqrt', 'atan2', 'pow', 'hypot'];"
        " const out = [];"
        " for (let i = 0; i < 300; i++) { const x = (rnd() - 0.5) * 40, y = rnd() * 8;"
        "  for (const f of fns) out.push(Math[f](x, y), Math[f](y, x), Math[f](x / 1e3, y)); out.push(x ** y, y ** 0.5); }"
        " out.push(1e21, 0.1 + 0.2, (123.456).toFixed(10), (1 / 3).toPrecision(17), 5e-324, -0, 2 ** 53 + 1);"
        " out.push(new Date(0).toISOString(), (1234.5).toString(36));"
        " return out.join(' '); })()";
    // The same limits as boxed() uses, so the two differ in their backend only.
    QuickJSContext native(32 << 20, 0x600000, QuickJSBackend::native);
    auto box = boxed();
    auto expected = native.evaluate(script, "agree.js");
    auto actual = box->evaluate(script, "agree.js", false);
    ASSERT_TRUE(expected && actual);
    EXPECT_EQ(actual->string(), expected->string());

    // One container serves both backends.
    const std::string source = "var o = {a: [1, 2.5, 'x'], f(x) { return x * 2; }}; `${o.f(21)}:${o.a.length}`";
    auto fromNative = native.compileBytecode(source, "c.js");
    auto fromBox = box->compileBytecode(source, "c.js");
    ASSERT_TRUE(fromNative && fromBox);
    // Byte for byte, not merely equal in effect.
    EXPECT_EQ(*fromNative, *fromBox);
    // Each side runs the other's container, with the source it was compiled from. f(21) gives 42
    // and the array has 3 elements, hence "42:3".
    auto inBox = box->evaluateBytecode(*fromNative, source);
    auto inNative = native.evaluateBytecode(*fromBox, source);
    ASSERT_TRUE(inBox && inNative);
    EXPECT_EQ(inBox->string(), "42:3");
    EXPECT_EQ(inNative->string(), "42:3");
}

}  // namespace bw
