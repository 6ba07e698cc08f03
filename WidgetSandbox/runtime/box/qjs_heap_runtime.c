#include "WidgetSandbox/runtime/box/qjs_heap_runtime.h"

#include <stdlib.h>

#include "WidgetSandbox/runtime/box/qjs_heap.h"

typedef struct runtime_heap {
    qjs_heap *heap;
    void *record; /* the runtime record: freeing it ends the runtime, and so the heap */
} runtime_heap;

static void *runtime_calloc(void *opaque, size_t count, size_t size)
{
    return qjs_heap_calloc(((runtime_heap *)opaque)->heap, count, size);
}

static void *runtime_malloc(void *opaque, size_t size)
{
    return qjs_heap_malloc(((runtime_heap *)opaque)->heap, size);
}

static void runtime_free(void *opaque, void *ptr)
{
    runtime_heap *rh = opaque;
    qjs_heap_free(rh->heap, ptr);
    if (ptr && ptr == rh->record) {
        qjs_heap_release(rh->heap);
        free(rh);
    }
}

static void *runtime_realloc(void *opaque, void *ptr, size_t size)
{
    return qjs_heap_realloc(((runtime_heap *)opaque)->heap, ptr, size);
}

static const JSMallocFunctions runtime_functions = {
    runtime_calloc, runtime_malloc, runtime_free, runtime_realloc, qjs_heap_default_usable_size,
};

JSRuntime *qjs_heap_new_runtime(void)
{
    JSRuntime *rt;
    runtime_heap *rh = calloc(1, sizeof(runtime_heap));
    if (!rh)
        return NULL;
    rh->heap = qjs_heap_new(NULL, NULL, NULL);
    if (!rh->heap) {
        free(rh);
        return NULL;
    }
    rt = JS_NewRuntime2(&runtime_functions, rh);
    if (!rt) {
        qjs_heap_release(rh->heap);
        free(rh);
        return NULL;
    }
    rh->record = rt;
    return rt;
}
