#include "WidgetSandbox/runtime/box/qjs_heap_runtime.h"

#include <stdlib.h>

typedef struct runtime_heap {
    qjs_heap *heap; /* first: the heap's engine-block functions take this record as their opaque */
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
    .js_calloc = runtime_calloc,
    .js_malloc = runtime_malloc,
    .js_free = runtime_free,
    .js_realloc = runtime_realloc,
    .js_malloc_usable_size = qjs_heap_default_usable_size,
    /* The engine's own blocks: the heap's size classes take the place of the engine's small-block
       allocator, so they come from the heap's mappings rather than from malloc a chunk at a time. The
       engine keeps their accounting and limit. */
    .js_block_malloc = qjs_heap_engine_malloc,
    .js_block_calloc = qjs_heap_engine_calloc,
    .js_block_free = qjs_heap_engine_free,
    .js_block_realloc = qjs_heap_engine_realloc,
    .js_block_usable_size = qjs_heap_engine_usable_size,
};

JSRuntime *qjs_heap_new_runtime(void) { return qjs_heap_new_runtime_with_os(NULL, NULL); }

JSRuntime *qjs_heap_new_runtime_with_os(const qjs_heap_os *os, qjs_heap **heap)
{
    JSRuntime *rt;
    runtime_heap *rh = calloc(1, sizeof(runtime_heap));
    if (!rh)
        return NULL;
    rh->heap = qjs_heap_new(NULL, NULL, os);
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
    /* A script's objects die in bursts and are made again: the pages of a few MiB of them stay
       until then, or until the owner trims after collecting garbage. */
    qjs_heap_retain_chunks(rh->heap, QJS_HEAP_RUNTIME_RETAINED_BYTES / QJS_HEAP_CHUNK_SIZE);
    if (heap)
        *heap = rh->heap;
    return rt;
}
