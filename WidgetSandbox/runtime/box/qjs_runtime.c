#include "WidgetSandbox/runtime/box/qjs_runtime.h"

JSRuntime *qjs_new_runtime(void)
{
    /* QuickJS-ng's own memory functions until the engine heap allocator serves the runtime; switching
     * means passing its JSMallocFunctions to JS_NewRuntime2 here. */
    return JS_NewRuntime();
}
