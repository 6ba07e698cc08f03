/* The one place that creates an engine runtime, and so picks the memory functions behind it. */
#ifndef BW_QJS_RUNTIME_H
#define BW_QJS_RUNTIME_H

#include "quickjs.h"
#include "WidgetSandbox/runtime/box/qjs_heap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL when the runtime cannot be created. Release it with JS_FreeRuntime. */
JSRuntime *qjs_new_runtime(void);
/* The same, and the runtime's heap in *heap, for trimming after a collection. */
JSRuntime *qjs_new_runtime_with_heap(qjs_heap **heap);

#ifdef __cplusplus
}
#endif

#endif
