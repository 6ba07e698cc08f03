#include "WidgetSandbox/runtime/box/qjs_heap_runtime.h"

#include <stdlib.h>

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

/* The engine's own blocks: the heap's size classes take the place of the engine's small-block
 * allocator, so they come from the heap's mappings rather than from malloc a chunk at a time. The
 * engine keeps its accounting and limit; the heap keeps its own alongside, without a limit. */
static void *block_malloc(void *opaque, size_t size)
{
    return qjs_heap_malloc(((runtime_heap *)opaque)->heap, size);
}

static void *block_calloc(void *opaque, size_t size)
{
    /* the engine asks for no empty blocks; the heap would end the process on one */
    return size ? qjs_heap_calloc(((runtime_heap *)opaque)->heap, 1, size) : NULL;
}

static void block_free(void *opaque, void *ptr)
{
    qjs_heap_free(((runtime_heap *)opaque)->heap, ptr);
}

static void *block_realloc(void *opaque, void *ptr, size_t size)
{
    return qjs_heap_realloc(((runtime_heap *)opaque)->heap, ptr, size);
}

static size_t block_usable_size(void *opaque, const void *ptr)
{
    return qjs_heap_usable_size(((runtime_heap *)opaque)->heap, ptr);
}

static const JSMallocFunctions runtime_functions = {
    .js_calloc = runtime_calloc,
    .js_malloc = runtime_malloc,
    .js_free = runtime_free,
    .js_realloc = runtime_realloc,
    .js_malloc_usable_size = qjs_heap_default_usable_size,
    .js_block_malloc = block_malloc,
    .js_block_calloc = block_calloc,
    .js_block_free = block_free,
    .js_block_realloc = block_realloc,
    .js_block_usable_size = block_usable_size,
};

JSRuntime *qjs_heap_new_runtime(void) { return qjs_heap_new_runtime_with_os(NULL); }

JSRuntime *qjs_heap_new_runtime_with_os(const qjs_heap_os *os)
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
    return rt;
}
