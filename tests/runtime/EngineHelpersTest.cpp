// The C helper layer under the native backend, on a bare engine context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "WidgetSandbox/runtime/box/qjs_helpers.h"
#include "WidgetSandbox/runtime/box/qjs_runtime.h"

namespace bw {
namespace {

// Gives each case a bare runtime and context. Values made through them are owned by the case and
// must be freed before the destructor runs.
class EngineHelpers : public ::testing::Test {
protected:
    JSRuntime* rt = qjs_new_runtime();
    JSContext* ctx = JS_NewContext(rt);

    ~EngineHelpers() override {
        // The context belongs to the runtime, so it has to be freed first.
        JS_FreeContext(ctx);
        JS_FreeRuntime(rt);
    }
    // The caller owns the value that comes back and has to free it; an exception marker needs no
    // freeing.
    JSValue eval(const std::string& source) {
        return qjs_eval(ctx, source.c_str(), source.size(), "h.js", 0);
    }
    std::string thrownDescription(const std::string& source) {
        JSValue v = eval(source);
        EXPECT_TRUE(qjs_is_exception(v)) << source;
        // Starts as true so that the check below passes only if the helper writes false itself.
        bool outOfMemory = true;
        char* d = qjs_take_exception_description(ctx, &outOfMemory);
        std::string text = d ? d : "<none>";
        // The description is handed over as a C allocation, so it is released with free and not
        // with an engine call. Taking it also clears the pending exception, which the next check
        // confirms.
        std::free(d);
        EXPECT_FALSE(JS_HasException(ctx)) << source;
        EXPECT_FALSE(outOfMemory) << source;
        return text;
    }
};

TEST_F(EngineHelpers, TypedArrayBytesAnswerTheViewInPlace) {
    JSValue view = eval("globalThis.buf = new ArrayBuffer(32); new Float64Array(buf, 8, 2)");
    JSValue buffer = qjs_get_global_prop(ctx, "buf");
    size_t size = 0;
    uint8_t* base = JS_GetArrayBuffer(ctx, &size, buffer);
    uint8_t* data = nullptr;
    size_t length = 0;
    // The answer tells array types apart: 11 for a Float64Array, 5 for an Int32Array, and -1 for a
    // value that is no typed array.
    EXPECT_EQ(qjs_typed_array_bytes(ctx, view, &data, &length), 11);
    // The pointer leads into the script's own buffer at the view's offset, with no copy made. The
    // length counts bytes, not elements: 2 elements of 8 bytes are 16.
    EXPECT_EQ(data, base + 8);
    EXPECT_EQ(length, 16u);
    qjs_free_value(ctx, view);
    qjs_free_value(ctx, buffer);

    for (const char* other : {"new DataView(new ArrayBuffer(8))", "new ArrayBuffer(8)", "[1, 2]", "5"}) {
        JSValue v = eval(other);
        EXPECT_EQ(qjs_typed_array_bytes(ctx, v, &data, &length), -1) << other;
        qjs_free_value(ctx, v);
    }
    JSValue i32 = eval("new Int32Array(3)");
    EXPECT_EQ(qjs_typed_array_bytes(ctx, i32, &data, &length), 5);
    EXPECT_EQ(length, 12u);
    qjs_free_value(ctx, i32);
}

TEST_F(EngineHelpers, DetachedArrayIsRefusedWithItsErrorPending) {
    JSValue view = eval("const b = new ArrayBuffer(16); const v = new Float64Array(b); b.transfer(); v");
    uint8_t* data = nullptr;
    size_t length = 0;
    // Detached memory answers -1 like a wrong type, but here an exception is left pending, so a
    // caller that goes on must clear it first.
    EXPECT_EQ(qjs_typed_array_bytes(ctx, view, &data, &length), -1);
    EXPECT_TRUE(JS_HasException(ctx));
    qjs_clear_exception(ctx);
    EXPECT_FALSE(JS_HasException(ctx));
    qjs_free_value(ctx, view);
}

TEST_F(EngineHelpers, ExceptionDescriptions) {
    EXPECT_EQ(thrownDescription("throw {}"), "{}");
    EXPECT_EQ(thrownDescription("throw 'as is'"), "as is");
    EXPECT_EQ(thrownDescription("throw 42"), "42");
    EXPECT_EQ(thrownDescription("throw {name: 'N', message: 'M', stack: 'S'}"), "N: M\nS");
    // A null name is replaced by Error, while an empty message is kept, so the text has nothing
    // between the colon and the line break.
    EXPECT_EQ(thrownDescription("throw {name: null, message: '', stack: 'S'}"), "Error: \nS");
    // A message that cannot be read leaves the object's own text, and the inner error neither
    // replaces it nor stays pending.
    EXPECT_EQ(thrownDescription("throw {get message() { throw new Error('inner'); }}"), "[object Object]");
    // As the sandbox bundle describes what a widget's callbacks throw.
    EXPECT_EQ(thrownDescription("throw Symbol('s')"), "Symbol(s)");
    EXPECT_EQ(thrownDescription("throw 5n"), "5n");
    EXPECT_EQ(thrownDescription("throw null"), "null");
    EXPECT_EQ(thrownDescription("throw undefined"), "undefined");
    // A script's own error in the engine's words is no out-of-memory error.
    EXPECT_EQ(thrownDescription("throw {name: 'InternalError', message: 'out of memory'}"), "InternalError: out of memory");
}

// The runtime's own allocations (atoms, for one) answer a refusal without throwing: a call that
// failed with no exception value at all failed for want of memory.
TEST_F(EngineHelpers, AFailureWithoutAnExceptionValueIsOutOfMemory) {
    ASSERT_FALSE(JS_HasException(ctx));
    // Starts as false, the opposite of the fixture's helper, so the helper has to set it here.
    bool outOfMemory = false;
    char* d = qjs_take_exception_description(ctx, &outOfMemory);
    EXPECT_STREQ(d, "InternalError: out of memory");
    EXPECT_TRUE(outOfMemory);
    std::free(d);
}

TEST_F(EngineHelpers, NumbersAndStrings) {
    JSValue f = qjs_new_float64(ctx, 2);
    EXPECT_TRUE(qjs_is_number(f));
    // A number made by the helper keeps the float tag even when it is whole, so code that looks
    // only for the integer tag would miss it.
    EXPECT_EQ(JS_VALUE_GET_TAG(f), JS_TAG_FLOAT64);  // integral values stay floats
    EXPECT_EQ(qjs_to_float64(ctx, f), 2);

    JSValue s = qjs_new_string(ctx, "ab");
    JSValue whole = qjs_new_string_len(ctx, "a\0b", 3);
    size_t length = 0;
    const char* text = JS_ToCStringLen2(ctx, &length, whole, false);
    EXPECT_EQ(length, 3u);
    // The text belongs to the engine and is given back through the engine's helper, not through
    // free.
    qjs_free_cstring(ctx, text);
    EXPECT_TRUE(qjs_is_string(s));
    const char* ab = qjs_to_cstring(ctx, s);
    EXPECT_STREQ(ab, "ab");
    qjs_free_cstring(ctx, ab);
    qjs_free_value(ctx, s);
    qjs_free_value(ctx, whole);

    // Neither conversion of this object can succeed: the number comes back as NaN and the text as
    // a null pointer, each with an exception pending.
    JSValue bad = eval("({ valueOf() { throw 1; }, toString() { throw 2; } })");
    EXPECT_TRUE(std::isnan(qjs_to_float64(ctx, bad)));
    // Cleared between the two conversions, so the exception found after the second is its own.
    qjs_clear_exception(ctx);
    EXPECT_EQ(qjs_to_cstring(ctx, bad), nullptr);
    EXPECT_TRUE(JS_HasException(ctx));
    qjs_clear_exception(ctx);
    qjs_free_value(ctx, bad);
}

TEST_F(EngineHelpers, ThrowErrorTakesTheMessageVerbatim) {
    // The message is data, not a format: a % read as a format sign would ask for arguments that
    // were never passed.
    EXPECT_TRUE(qjs_is_exception(qjs_throw_error(ctx, "50% %s")));
    char* d = qjs_take_exception_description(ctx, nullptr);
    // The prefix is 11 characters for "TypeError: ", 6 for the message and 1 for the line break
    // before the stack, 18 in all. The null pointer above shows that the out-of-memory answer is
    // optional.
    EXPECT_EQ(std::string(d).substr(0, 18), "TypeError: 50% %s\n");
    std::free(d);
}

}  // namespace
}  // namespace bw
