#include <gtest/gtest.h>

#include <cstring>

#include "quickjs.h"

// The fetched engine builds and evaluates a script; later engine tests start from here.
TEST(QuickJSSmoke, EvaluatesAScript) {
    JSRuntime* rt = JS_NewRuntime();
    ASSERT_NE(rt, nullptr);
    JSContext* ctx = JS_NewContext(rt);
    ASSERT_NE(ctx, nullptr);
    const char* src = "[1, 2, 3].map(x => x * 2).join('-') + ':' + JSON.stringify({b: 1, 10: 2})";
    JSValue v = JS_Eval(ctx, src, std::strlen(src), "<smoke>", JS_EVAL_TYPE_GLOBAL);
    ASSERT_FALSE(JS_IsException(v));
    const char* s = JS_ToCString(ctx, v);
    EXPECT_STREQ(s, "2-4-6:{\"10\":2,\"b\":1}");
    JS_FreeCString(ctx, s);
    JS_FreeValue(ctx, v);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
}
