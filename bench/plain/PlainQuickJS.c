/*
 * Wraps one QuickJS runtime and context behind a small C interface: creation evaluates a setup
 * script, and each run calls the script's global function run. The engine value owns both objects,
 * and the same free function serves the caller and a failed creation. Values obtained from the
 * engine must be released before the context goes.
 */
#include "bench/plain/PlainQuickJS.h"

#include <stdlib.h>
#include <string.h>

#include "quickjs.h"

/* The library's only exports; everything else is built hidden. */
#define EXPORT __attribute__((visibility("default")))

struct bw_plain_engine {
    JSRuntime* runtime;
    JSContext* context;
};

static JSValue host(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv)
{
    (void)this_val;
    return argc > 0 ? JS_ToString(ctx, argv[0]) : JS_NewString(ctx, "");
}

EXPORT void bw_plain_free(bw_plain_engine* engine)
{
    if (!engine)
        return;
    if (engine->context)
        JS_FreeContext(engine->context);
    if (engine->runtime)
        JS_FreeRuntime(engine->runtime);
    free(engine);
}

EXPORT bw_plain_engine* bw_plain_new(const char* setup, unsigned long memory_limit, unsigned long max_stack)
{
    /* Zeroed memory lets the failure path free a half-built engine by testing each pointer. */
    bw_plain_engine* engine = calloc(1, sizeof *engine);
    JSValue global, result;
    if (!engine || !(engine->runtime = JS_NewRuntime()))
        goto fail;
    JS_SetMaxStackSize(engine->runtime, max_stack);
    if (!(engine->context = JS_NewContext(engine->runtime)))
        goto fail;
    /* Set after the context exists, so the limit cannot refuse its creation; the setup script
       already runs under it. */
    JS_SetMemoryLimit(engine->runtime, memory_limit);
    global = JS_GetGlobalObject(engine->context);
    /* The property takes over the function value, so only global is freed here. */
    JS_SetPropertyStr(engine->context, global, "__host", JS_NewCFunction(engine->context, host, "__host", 2));
    JS_FreeValue(engine->context, global);
    result = JS_Eval(engine->context, setup, strlen(setup), "bench.js", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(result))
        goto fail;
    JS_FreeValue(engine->context, result);
    return engine;
fail:
    bw_plain_free(engine);
    return NULL;
}

EXPORT int bw_plain_run(bw_plain_engine* engine)
{
    JSContext* ctx = engine->context;
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue fn = JS_GetPropertyStr(ctx, global, "run");
    JSValue result;
    /* Refreshes the stack base for the current thread, which may differ from the creating one. */
    JS_UpdateStackTop(engine->runtime);
    result = JS_Call(ctx, fn, JS_UNDEFINED, 0, NULL);
    JS_FreeValue(ctx, fn);
    JS_FreeValue(ctx, global);
    if (JS_IsException(result)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return -1;
    }
    JS_FreeValue(ctx, result);
    return 0;
}
