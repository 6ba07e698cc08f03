#include "WidgetSandbox/runtime/box/qjs_runtime.h"

#include "WidgetSandbox/runtime/box/qjs_heap_runtime.h"

JSRuntime *qjs_new_runtime(void)
{
    /* The engine heap serves the runtime's memory functions and goes with the runtime record. */
    return qjs_heap_new_runtime();
}

JSRuntime *qjs_new_runtime_with_heap(qjs_heap **heap) { return qjs_heap_new_runtime_with_os(NULL, heap); }
