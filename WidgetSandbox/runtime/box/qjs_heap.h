/* The engine heap: size-class blocks with an 8-byte header, chunked from 64 KiB anonymous
 * mappings natively and from the memory functions inside the box, plus the runtime's memory
 * accounting (block count, tracked bytes, limit). Plain C: both builds compile it. */
#ifndef QJS_HEAP_H
#define QJS_HEAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The box build takes chunks from the memory functions; the native build from mappings.
 * Defining QJS_HEAP_CHUNKS_FROM_MALLOC selects the box variant in a native compile (its tests). */
#if defined(__wasm__) && !defined(QJS_HEAP_CHUNKS_FROM_MALLOC)
#define QJS_HEAP_CHUNKS_FROM_MALLOC 1
#endif

#define QJS_HEAP_CLASS_COUNT 31
#define QJS_HEAP_SYSTEM_CLASS 255
#define QJS_HEAP_NO_SLOT 0xFFFF
#define QJS_HEAP_HEADER_SIZE 8
#define QJS_HEAP_LARGEST_CLASS_REQUEST 504
#define QJS_HEAP_CHUNK_SIZE 4096
#define QJS_HEAP_MAPPING_SIZE 65536
#define QJS_HEAP_CHUNKS_PER_MAPPING 16

/* Block sizes, header included, ended by a 0 entry. */
extern const uint16_t qjs_heap_class_sizes[QJS_HEAP_CLASS_COUNT + 1];

/* The 8 bytes before every answered address. Bytes 3 to 7 belong to the engine: the heap never
 * initialises them and carries them over when a reallocation moves a class block. */
typedef struct qjs_heap_header {
    uint16_t slot;        /* own slot number; next free slot while free; 0xFFFF: system or zero-size */
    uint8_t class_index;  /* 0..30, 255 for a system block */
    uint8_t engine_flags;
    int32_t engine_ref_count;
} qjs_heap_header;

/* The runtime's memory functions (same shape as the engine's): system blocks, mapping records
 * and, in the box variant, chunks come from them. A null usable_size answers 0 for every block. */
typedef struct qjs_heap_functions {
    void *(*calloc)(void *opaque, size_t count, size_t size);
    void *(*malloc)(void *opaque, size_t size);
    void (*free)(void *opaque, void *ptr);
    void *(*realloc)(void *opaque, void *ptr, size_t size);
    size_t (*usable_size)(const void *ptr);
} qjs_heap_functions;

/* Operating-system calls of the native variant, replaceable so tests can count them.
 * map answers a private read-write anonymous mapping or NULL; advise_free gives a page back
 * (its contents may be lost), advise_reuse takes it back before use; page_size is read once per heap. */
typedef struct qjs_heap_os {
    void *(*map)(size_t size);
    void (*unmap)(void *base, size_t size);
    void (*advise_free)(void *page, size_t size);
    void (*advise_reuse)(void *page, size_t size);
    long (*page_size)(void);
} qjs_heap_os;

typedef struct qjs_heap qjs_heap;

/* The Linux defaults: mmap named "qjs-heap" where the kernel allows, MADV_FREE (else MADV_DONTNEED),
 * nothing to do before reuse, sysconf's page size read once per process. */
const qjs_heap_os *qjs_heap_default_os(void);
const qjs_heap_functions *qjs_heap_default_functions(void);

/* A heap with no mapping and no limit. functions and os may be NULL for the defaults (os is unused in
 * the box variant). The record itself is the first accounted block. NULL when it cannot be allocated. */
qjs_heap *qjs_heap_new(const qjs_heap_functions *functions, void *opaque, const qjs_heap_os *os);
/* Releases every chunk, mapping and the record; blocks still allocated disappear with them. */
void qjs_heap_release(qjs_heap *heap);

/* 0 means no limit. A request is refused when it would take the tracked bytes past limit - 1. */
void qjs_heap_set_limit(qjs_heap *heap, size_t limit);
size_t qjs_heap_limit(const qjs_heap *heap);
size_t qjs_heap_block_count(const qjs_heap *heap);
size_t qjs_heap_tracked_bytes(const qjs_heap *heap);

/* The runtime-level entry points. Nothing for 0 bytes, over the limit or when memory runs out;
 * a failed request leaves the heap unchanged and a failed reallocation leaves the old block valid. */
void *qjs_heap_malloc(qjs_heap *heap, size_t n);
/* count and size must both be non-zero (the process ends otherwise). */
void *qjs_heap_calloc(qjs_heap *heap, size_t count, size_t size);
void *qjs_heap_mallocz(qjs_heap *heap, size_t n);
void qjs_heap_free(qjs_heap *heap, void *ptr);
void *qjs_heap_realloc(qjs_heap *heap, void *ptr, size_t n);
size_t qjs_heap_usable_size(const qjs_heap *heap, const void *ptr);

/* Chunks that may empty before their pages are given back (natively; the box variant frees chunks at
 * once). 0, the default, gives each page back as its last chunk empties and each mapping as it empties.
 * Otherwise emptied chunks stay as they are, to be filled again without a system call or a page fault,
 * until that many have gathered (or as many as the heap held at most since it was last trimmed, when
 * that is more) or the heap is trimmed: then every page without a chunk in use is given back and every
 * empty mapping becomes the spare or is unmapped. */
void qjs_heap_retain_chunks(qjs_heap *heap, size_t chunks);
/* Gives back what retaining kept (nothing to do without it) and starts counting the most held anew. */
void qjs_heap_trim(qjs_heap *heap);

/* The engine's own blocks, behind the runtime's block functions: no limit and no accounting, which
 * the engine keeps. opaque points at the heap's pointer. An engine built with JS_EMBEDDER_BLOCKS (the
 * box's) calls them directly under the names it declares. */
#ifdef JS_EMBEDDER_BLOCKS
#define qjs_heap_engine_malloc js_embedder_block_malloc
#define qjs_heap_engine_calloc js_embedder_block_calloc
#define qjs_heap_engine_free js_embedder_block_free
#define qjs_heap_engine_realloc js_embedder_block_realloc
#define qjs_heap_engine_usable_size js_embedder_block_usable_size
#endif
void *qjs_heap_engine_malloc(void *opaque, size_t n);
void *qjs_heap_engine_calloc(void *opaque, size_t n);
void qjs_heap_engine_free(void *opaque, void *ptr);
void *qjs_heap_engine_realloc(void *opaque, void *ptr, size_t n);
size_t qjs_heap_engine_usable_size(void *opaque, const void *ptr);

/* The block routine under the entry points: no limit test and no accounting, which stay with the
 * caller. n = 0 answers the heap's zero-size block. */
void *qjs_heap_block(qjs_heap *heap, size_t n, int zeroed);

/* The class index serving an n-byte request (n >= 1), or QJS_HEAP_SYSTEM_CLASS. */
unsigned qjs_heap_class_for(size_t n);

/* Usable size of a block of a heap that uses the default memory functions, without the heap
 * (the engine's memory functions have no context for it). */
size_t qjs_heap_default_usable_size(const void *ptr);

#ifdef __cplusplus
}
#endif

#endif
