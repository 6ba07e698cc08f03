/* Joins the engine heap to a QuickJS-ng runtime through the runtime's memory functions. */
#ifndef QJS_HEAP_RUNTIME_H
#define QJS_HEAP_RUNTIME_H

#include "quickjs.h"
#include "WidgetSandbox/runtime/box/qjs_heap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A runtime whose memory functions are served by a heap of its own, with the default memory
 * functions underneath. JS_FreeRuntime releases the heap with the runtime record, its last block.
 * The engine keeps its own accounting and memory limit; the heap's limit stays 0. NULL on failure. */
JSRuntime *qjs_heap_new_runtime(void);
/* The same with the heap's operating-system calls (NULL for the defaults), for tests that count them,
 * and the heap itself in *heap when heap is not NULL (for trimming; it lives as long as the runtime). */
JSRuntime *qjs_heap_new_runtime_with_os(const qjs_heap_os *os, qjs_heap **heap);
/* How much of emptied chunks a runtime's heap keeps before giving their pages back. */
#define QJS_HEAP_RUNTIME_RETAINED_BYTES (8u << 20)

#ifdef __cplusplus
}
#endif

#endif
