#include "WidgetSandbox/runtime/box/qjs_heap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !QJS_HEAP_CHUNKS_FROM_MALLOC
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

/* Pooled blocks hide use-after-free from AddressSanitizer unless the pool poisons them itself. */
#if defined(__SANITIZE_ADDRESS__)
#define QJS_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QJS_HEAP_ASAN 1
#endif
#endif
#ifdef QJS_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define heap_poison(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define heap_unpoison(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define heap_poison(p, n) ((void)(p), (void)(n))
#define heap_unpoison(p, n) ((void)(p), (void)(n))
#endif

/* Inside the box every block also counts its header, as the box knows no usable sizes. */
#if QJS_HEAP_CHUNKS_FROM_MALLOC
#define HEAP_BLOCK_OVERHEAD 8
#else
#define HEAP_BLOCK_OVERHEAD 0
#endif

const uint16_t qjs_heap_class_sizes[QJS_HEAP_CLASS_COUNT + 1] = {
    16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128,
    144, 160, 176, 192, 208, 224, 240, 256,
    288, 320, 352, 384, 416, 448, 480, 512,
    0,
};

typedef struct heap_link {
    struct heap_link *prev;
    struct heap_link *next;
} heap_link;

#if !QJS_HEAP_CHUNKS_FROM_MALLOC
typedef struct heap_mapping {
    heap_link link;
    uint8_t *base;
    uint16_t used_mask;
    uint16_t advised_mask;
    uint16_t dirty_mask; /* chunks written since their page was last given back */
} heap_mapping;
#endif

typedef struct heap_chunk {
    heap_link available;
    heap_link all;
#if !QJS_HEAP_CHUNKS_FROM_MALLOC
    heap_mapping *mapping;
#endif
    uint8_t class_index;
    uint8_t fresh; /* slots from here on were never handed out */
    uint16_t used;
    uint16_t capacity;
    uint16_t free; /* the last slot given back, QJS_HEAP_NO_SLOT for none */
} heap_chunk;

#if !QJS_HEAP_CHUNKS_FROM_MALLOC
_Static_assert(sizeof(void *) != 8 || sizeof(heap_chunk) == 48, "chunk header is 48 bytes");
_Static_assert(sizeof(void *) != 8 || sizeof(heap_mapping) == 32, "mapping record is 32 bytes");
#else
_Static_assert(sizeof(void *) != 4 || sizeof(heap_chunk) == 24, "chunk header is 24 bytes");
#endif
_Static_assert(sizeof(qjs_heap_header) == 8, "block header is 8 bytes");
_Static_assert((QJS_HEAP_CHUNK_SIZE - sizeof(heap_chunk)) / 16 <= 255, "a chunk's slots count in a byte");

struct qjs_heap {
    qjs_heap_functions functions;
    size_t block_count;
    size_t tracked;
    size_t limit;
    void *opaque;
    heap_link all_chunks[QJS_HEAP_CLASS_COUNT];
    heap_link available[QJS_HEAP_CLASS_COUNT];
#if !QJS_HEAP_CHUNKS_FROM_MALLOC
    heap_link mappings; /* mappings with a free chunk first, full ones at the end */
    heap_mapping *spare;
    qjs_heap_os os;
    size_t page_size;
    unsigned chunks_per_page; /* 0: no page advice */
    size_t retained_chunks;   /* emptied chunks kept as they are before a purge; 0: none */
    size_t idle_chunks;       /* emptied chunks, not given back yet, while retaining */
    size_t idle_kept;         /* idle chunks a purge could not give back (pages shared with live chunks) */
    size_t live_chunks;       /* chunks serving a class */
    size_t peak_chunks;       /* the most live chunks since the last trim */
#endif
    qjs_heap_header zero_block; /* stands for every block of 0 bytes */
};

/* ---- lists ---- */

static void link_init(heap_link *head) { head->prev = head->next = head; }
static int link_empty(const heap_link *head) { return head->next == head; }

static void link_remove(heap_link *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = l;
}

static void link_push_front(heap_link *head, heap_link *l)
{
    l->prev = head;
    l->next = head->next;
    head->next->prev = l;
    head->next = l;
}

#if !QJS_HEAP_CHUNKS_FROM_MALLOC
static void link_push_back(heap_link *head, heap_link *l)
{
    l->next = head;
    l->prev = head->prev;
    head->prev->next = l;
    head->prev = l;
}
#endif

#define HEAP_CONTAINER(ptr, type, member) ((type *)(void *)((uint8_t *)(ptr) - offsetof(type, member)))

/* ---- fatal invariants ---- */

/* Both builds report on standard error: inside the box that is the stream the fault report
 * carries out of it. */
static void heap_underflow(size_t freeing, size_t tracked)
{
    fprintf(stderr, "js_free_rt: malloc_size underflow: freeing %zu but only %zu tracked\n",
            freeing, tracked);
    fflush(stderr);
#if QJS_HEAP_CHUNKS_FROM_MALLOC
    __builtin_trap();
#else
    abort();
#endif
}

static void heap_zero_calloc(void)
{
    fputs("js_calloc_rt: assertion failed: count != 0 && size != 0\n", stderr);
    fflush(stderr);
    abort();
}

/* ---- default memory functions ---- */

static void *default_calloc(void *opaque, size_t count, size_t size)
{
    (void)opaque;
    return calloc(count, size);
}

static void *default_malloc(void *opaque, size_t size)
{
    (void)opaque;
    return malloc(size);
}

static void default_free(void *opaque, void *ptr)
{
    (void)opaque;
    free(ptr);
}

static void *default_realloc(void *opaque, void *ptr, size_t size)
{
    (void)opaque;
    return realloc(ptr, size);
}

static size_t default_usable_size(const void *ptr)
{
#if QJS_HEAP_CHUNKS_FROM_MALLOC
    (void)ptr;
    return 0;
#else
    return malloc_usable_size((void *)ptr);
#endif
}

static const qjs_heap_functions heap_default_functions = {
    default_calloc, default_malloc, default_free, default_realloc, default_usable_size,
};

const qjs_heap_functions *qjs_heap_default_functions(void) { return &heap_default_functions; }

/* ---- default operating-system calls ---- */

#if !QJS_HEAP_CHUNKS_FROM_MALLOC

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

static void *default_map(size_t size)
{
    /* Populated at once: a fresh engine fills its mappings chunk by chunk, and one call costs less than
       a page fault for every chunk (on a VM 15-25 us each, most of a first run that builds much). */
    void *base = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base == MAP_FAILED)
        return NULL;
    /* Stands in for a virtual-memory tag; kernels without anonymous names refuse, which is fine. */
    (void)prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, (unsigned long)base, size, (unsigned long)"qjs-heap");
#if defined(QJS_HEAP_ASAN) && !QJS_HEAP_CHUNKS_FROM_MALLOC
    /* The engine's objects live here and point at its larger blocks, which come from malloc: the
       leak checker must look here for those pointers, as it does in malloc'd memory. */
    __lsan_register_root_region(base, size);
#endif
    return base;
}

static void default_unmap(void *base, size_t size)
{
#if defined(QJS_HEAP_ASAN) && !QJS_HEAP_CHUNKS_FROM_MALLOC
    __lsan_unregister_root_region(base, size);
#endif
    (void)munmap(base, size);
}

static void default_advise_free(void *page, size_t size)
{
#ifdef MADV_FREE
    if (madvise(page, size, MADV_FREE) == 0 || errno != EINVAL)
        return;
#endif
    (void)madvise(page, size, MADV_DONTNEED);
}

/* A page given back with MADV_FREE or MADV_DONTNEED is taken back by writing to it. */
static void default_advise_reuse(void *page, size_t size)
{
    (void)page;
    (void)size;
}

static long process_page_size;
static pthread_once_t process_page_size_once = PTHREAD_ONCE_INIT;

static void read_page_size(void)
{
    long size = sysconf(_SC_PAGESIZE);
    process_page_size = size < 1 ? 4096 : size;
}

static long default_page_size(void)
{
    pthread_once(&process_page_size_once, read_page_size);
    return process_page_size;
}

static const qjs_heap_os heap_default_os = {
    default_map, default_unmap, default_advise_free, default_advise_reuse, default_page_size,
};

const qjs_heap_os *qjs_heap_default_os(void) { return &heap_default_os; }

#else

const qjs_heap_os *qjs_heap_default_os(void) { return NULL; }

#endif

/* ---- blocks ---- */

unsigned qjs_heap_class_for(size_t n)
{
    if (n > QJS_HEAP_LARGEST_CLASS_REQUEST)
        return QJS_HEAP_SYSTEM_CLASS;
    if (n <= 8)
        return 0;
    if (n <= 120)
        return (unsigned)((n + 7) >> 3) - 1;
    if (n <= 248)
        return (unsigned)((n + 7) >> 4) + 7;
    return (unsigned)((n + 7) >> 5) + 15;
}

static inline qjs_heap_header *header_of(const void *ptr) { return (qjs_heap_header *)ptr - 1; }

static size_t system_usable(const qjs_heap *heap, const qjs_heap_header *h)
{
    size_t size = heap->functions.usable_size ? heap->functions.usable_size(h) : 0;
    return size > QJS_HEAP_HEADER_SIZE ? size - QJS_HEAP_HEADER_SIZE : 0;
}

static size_t accounted_size(const qjs_heap *heap, const qjs_heap_header *h)
{
    if (h == &heap->zero_block)
        return HEAP_BLOCK_OVERHEAD;
    if (h->class_index == QJS_HEAP_SYSTEM_CLASS)
        return system_usable(heap, h) + HEAP_BLOCK_OVERHEAD;
    return qjs_heap_class_sizes[h->class_index] - QJS_HEAP_HEADER_SIZE + HEAP_BLOCK_OVERHEAD;
}

static inline qjs_heap_header *slot_header(heap_chunk *chunk, unsigned slot, unsigned size)
{
    return (qjs_heap_header *)((uint8_t *)chunk + sizeof(heap_chunk) + (size_t)slot * size);
}

/* The slots are left untouched until handed out: writing every header here cost a fresh engine a cache
   miss per line twice, once now and again when the slot was taken. */
static void chunk_init(heap_chunk *chunk, unsigned class_index, unsigned capacity)
{
    unsigned size = qjs_heap_class_sizes[class_index];
    heap_unpoison(chunk, sizeof(heap_chunk));
    heap_poison(slot_header(chunk, 0, size), (size_t)capacity * size);
    chunk->class_index = (uint8_t)class_index;
    chunk->fresh = 0;
    chunk->used = 0;
    chunk->capacity = (uint16_t)capacity;
    chunk->free = QJS_HEAP_NO_SLOT;
}

static void chunk_link(qjs_heap *heap, heap_chunk *chunk, unsigned class_index)
{
    link_push_front(&heap->all_chunks[class_index], &chunk->all);
    link_push_front(&heap->available[class_index], &chunk->available);
}

#if !QJS_HEAP_CHUNKS_FROM_MALLOC

static unsigned lowest_clear(unsigned mask) { return (unsigned)__builtin_ctz(~mask & 0xFFFFu); }

static size_t chunk_index(const heap_mapping *m, const heap_chunk *chunk)
{
    return (size_t)((const uint8_t *)chunk - m->base) / QJS_HEAP_CHUNK_SIZE;
}

/* Chunks lying in the advised pages of a mapping. */
static unsigned advised_chunks(const qjs_heap *heap, const heap_mapping *m)
{
    unsigned per_page = heap->chunks_per_page;
    unsigned page_chunks = (1u << per_page) - 1;
    unsigned mask = 0;
    unsigned page;
    for (page = 0; page * per_page < QJS_HEAP_CHUNKS_PER_MAPPING; page++)
        if (m->advised_mask & (1u << page))
            mask |= page_chunks << (page * per_page);
    return mask;
}

static uint8_t *page_address(const qjs_heap *heap, const heap_mapping *m, unsigned page)
{
    return m->base + (size_t)page * heap->page_size;
}

static void mapping_unmap(qjs_heap *heap, heap_mapping *m)
{
    heap_unpoison(m->base, QJS_HEAP_MAPPING_SIZE);
    heap->os.unmap(m->base, QJS_HEAP_MAPPING_SIZE);
    heap->functions.free(heap->opaque, m);
}

static heap_mapping *mapping_new(qjs_heap *heap)
{
    heap_mapping *m;
    void *base = heap->os.map(QJS_HEAP_MAPPING_SIZE);
    if (!base)
        return NULL;
    m = heap->functions.malloc(heap->opaque, sizeof(heap_mapping));
    if (!m) {
        heap->os.unmap(base, QJS_HEAP_MAPPING_SIZE);
        return NULL;
    }
    link_init(&m->link);
    m->base = base;
    m->used_mask = 0;
    m->advised_mask = 0;
    m->dirty_mask = 0;
    return m;
}

/* Picks a mapping and chunk position, preferring chunks whose page was never given back. */
static heap_mapping *choose_chunk(qjs_heap *heap, unsigned *index)
{
    heap_link *l;
    heap_mapping *m;
    if (heap->chunks_per_page) {
        heap_mapping *first = NULL;
        for (l = heap->mappings.next; l != &heap->mappings; l = l->next) {
            unsigned taken;
            m = HEAP_CONTAINER(l, heap_mapping, link);
            if (m->used_mask == 0xFFFF)
                break;
            if (!first)
                first = m;
            taken = m->used_mask | advised_chunks(heap, m);
            if ((taken & 0xFFFF) != 0xFFFF) {
                *index = lowest_clear(taken);
                return m;
            }
        }
        if (first) {
            *index = lowest_clear(first->used_mask);
            return first;
        }
    } else if (!link_empty(&heap->mappings)) {
        m = HEAP_CONTAINER(heap->mappings.next, heap_mapping, link);
        if (m->used_mask != 0xFFFF) {
            *index = lowest_clear(m->used_mask);
            return m;
        }
    }
    if (heap->spare) {
        m = heap->spare;
        heap->spare = NULL;
    } else {
        m = mapping_new(heap);
        if (!m)
            return NULL;
    }
    link_push_front(&heap->mappings, &m->link);
    *index = 0;
    return m;
}

/* Where a class's chunk header starts in its page-aligned chunk. At the same offset in every chunk, the
   headers that each allocation and release touches all fell into one set of the first-level cache and
   evicted one another (a fresh engine's object churn missed it a sixth more often than plain QuickJS-ng,
   whose blocks come from malloc at no fixed offset); neighbouring classes now use four sets. */
static inline unsigned chunk_colour(unsigned class_index) { return (class_index & 3) * 64; }

static heap_chunk *chunk_new(qjs_heap *heap, unsigned class_index)
{
    unsigned index;
    unsigned size = qjs_heap_class_sizes[class_index];
    heap_chunk *chunk;
    heap_mapping *m = choose_chunk(heap, &index);
    if (!m)
        return NULL;
    m->used_mask |= (uint16_t)(1u << index);
    if ((m->dirty_mask & (1u << index)) && heap->idle_chunks)
        heap->idle_chunks--; /* an emptied chunk taken again before it was given back */
    m->dirty_mask |= (uint16_t)(1u << index);
    if (heap->chunks_per_page) {
        unsigned page = index / heap->chunks_per_page;
        if (m->advised_mask & (1u << page)) {
            heap->os.advise_reuse(page_address(heap, m, page), heap->page_size);
            m->advised_mask &= (uint16_t)~(1u << page);
        }
    }
    if (m->used_mask == 0xFFFF) {
        link_remove(&m->link);
        link_push_back(&heap->mappings, &m->link);
    }
    chunk = (heap_chunk *)(void *)(m->base + (size_t)index * QJS_HEAP_CHUNK_SIZE + chunk_colour(class_index));
    chunk_init(chunk, class_index, (QJS_HEAP_CHUNK_SIZE - chunk_colour(class_index) - sizeof(heap_chunk)) / size);
    if (++heap->live_chunks > heap->peak_chunks)
        heap->peak_chunks = heap->live_chunks;
    chunk->mapping = m;
    chunk_link(heap, chunk, class_index);
    return chunk;
}

static void heap_purge(qjs_heap *heap);

static void advise_pages(qjs_heap *heap, heap_mapping *m, unsigned page)
{
    unsigned per_page = heap->chunks_per_page;
    heap->os.advise_free(page_address(heap, m, page), heap->page_size);
    m->advised_mask |= (uint16_t)(1u << page);
    m->dirty_mask &= (uint16_t)~(((1u << per_page) - 1) << (page * per_page));
}

static void chunk_release(qjs_heap *heap, heap_chunk *chunk)
{
    heap_mapping *m = chunk->mapping;
    unsigned index = (unsigned)chunk_index(m, chunk);
    int was_full = m->used_mask == 0xFFFF;
    link_remove(&chunk->available);
    link_remove(&chunk->all);
    heap->live_chunks--;
    m->used_mask &= (uint16_t)~(1u << index);
    if (heap->retained_chunks) {
        /* Giving a page back costs a system call and a TLB flush, and taking it again a page fault:
           under churn the same pages empty and fill many times a second. They wait here, mapping
           and all, until enough have emptied or the owner trims. */
        if (was_full) {
            link_remove(&m->link);
            link_push_front(&heap->mappings, &m->link);
        }
        /* a heap that grew large keeps as much as it held at most: its bursts are as large */
        if (++heap->idle_chunks > heap->idle_kept + (heap->retained_chunks > heap->peak_chunks
                                                         ? heap->retained_chunks
                                                         : heap->peak_chunks))
            heap_purge(heap);
        return;
    }
    if (m->used_mask) {
        if (was_full) {
            link_remove(&m->link);
            link_push_front(&heap->mappings, &m->link);
        }
        if (heap->chunks_per_page) {
            unsigned per_page = heap->chunks_per_page;
            unsigned page = index / per_page;
            unsigned page_chunks = ((1u << per_page) - 1) << (page * per_page);
            if (!(m->used_mask & page_chunks) && !(m->advised_mask & (1u << page)))
                advise_pages(heap, m, page);
        }
        return;
    }
    link_remove(&m->link);
    if (heap->spare) {
        mapping_unmap(heap, m);
        return;
    }
    if (heap->chunks_per_page) {
        unsigned page;
        for (page = 0; page * heap->chunks_per_page < QJS_HEAP_CHUNKS_PER_MAPPING; page++)
            if (!(m->advised_mask & (1u << page)))
                advise_pages(heap, m, page);
    }
    heap->spare = m;
}

/* Gives back, in as few calls as the pages allow, every page of a mapping that holds no chunk in use
   and was written since it was last given back (all pages not yet given back when whole is set). */
static void purge_mapping(qjs_heap *heap, heap_mapping *m, int whole)
{
    unsigned per_page = heap->chunks_per_page;
    unsigned pages = QJS_HEAP_CHUNKS_PER_MAPPING / per_page;
    unsigned page, run = 0, run_start = 0;
    for (page = 0; page <= pages; page++) {
        unsigned chunks = page < pages ? ((1u << per_page) - 1) << (page * per_page) : 0;
        int give = page < pages && !(m->used_mask & chunks) && !(m->advised_mask & (1u << page)) &&
                   (whole || (m->dirty_mask & chunks));
        if (give) {
            if (!run)
                run_start = page;
            run++;
            m->advised_mask |= (uint16_t)(1u << page);
            m->dirty_mask &= (uint16_t)~chunks;
        } else if (run) {
            heap->os.advise_free(page_address(heap, m, run_start), (size_t)run * heap->page_size);
            run = 0;
        }
    }
}

/* The retained chunks go back: their pages are advised, empty mappings become the spare or are
   unmapped, as they would have been one by one without retaining. */
static void heap_purge(qjs_heap *heap)
{
    heap_link *l = heap->mappings.next;
    size_t idle = 0;
    while (l != &heap->mappings) {
        heap_mapping *m = HEAP_CONTAINER(l, heap_mapping, link);
        l = l->next;
        if (m->used_mask == 0xFFFF)
            break; /* full mappings are at the end */
        if (m->used_mask) {
            if (heap->chunks_per_page)
                purge_mapping(heap, m, 0);
            else
                m->dirty_mask &= m->used_mask; /* nothing to give back but the whole mapping */
            /* emptied chunks that share a page with chunks in use stay as they are */
            idle += (size_t)__builtin_popcount(m->dirty_mask & (uint16_t)~m->used_mask);
            continue;
        }
        link_remove(&m->link);
        if (heap->spare) {
            mapping_unmap(heap, m);
            continue;
        }
        if (heap->chunks_per_page)
            purge_mapping(heap, m, 1);
        m->dirty_mask = 0;
        heap->spare = m;
    }
    heap->idle_chunks = idle;
    heap->idle_kept = idle;
}

#else

static heap_chunk *chunk_new(qjs_heap *heap, unsigned class_index)
{
    unsigned size = qjs_heap_class_sizes[class_index];
    unsigned capacity = (QJS_HEAP_CHUNK_SIZE - sizeof(heap_chunk)) / size;
    heap_chunk *chunk = heap->functions.malloc(heap->opaque, sizeof(heap_chunk) + (size_t)capacity * size);
    if (!chunk)
        return NULL;
    chunk_init(chunk, class_index, capacity);
    chunk_link(heap, chunk, class_index);
    return chunk;
}

static void chunk_release(qjs_heap *heap, heap_chunk *chunk)
{
    link_remove(&chunk->available);
    link_remove(&chunk->all);
    heap_unpoison(chunk, sizeof(heap_chunk) + (size_t)chunk->capacity * qjs_heap_class_sizes[chunk->class_index]);
    heap->functions.free(heap->opaque, chunk);
}

#endif

/* Returns a class block's slot to its chunk (no accounting). */
static inline void slot_free(qjs_heap *heap, qjs_heap_header *h)
{
    unsigned class_index = h->class_index;
    unsigned size = qjs_heap_class_sizes[class_index];
    unsigned slot = h->slot;
    heap_chunk *chunk = (heap_chunk *)(void *)((uint8_t *)h - sizeof(heap_chunk) - (size_t)slot * size);
    heap_link *available = &heap->available[class_index];
    heap_poison(h + 1, size - QJS_HEAP_HEADER_SIZE);
    h->slot = chunk->free;
    chunk->free = (uint16_t)slot;
    if (chunk->used == chunk->capacity)
        link_push_front(available, &chunk->available);
    chunk->used--;
    if (__builtin_expect(chunk->used == 0, 0) &&
        !(chunk->available.prev == available && chunk->available.next == available))
        chunk_release(heap, chunk);
}

static void block_release(qjs_heap *heap, qjs_heap_header *h)
{
    if (h == &heap->zero_block)
        return;
    if (h->class_index == QJS_HEAP_SYSTEM_CLASS)
        heap->functions.free(heap->opaque, h);
    else
        slot_free(heap, h);
}

static inline __attribute__((always_inline)) void *heap_block(qjs_heap *heap, size_t n, int zeroed)
{
    unsigned class_index, size, slot;
    heap_chunk *chunk;
    qjs_heap_header *h;
    if (n == 0)
        return &heap->zero_block + 1;
    class_index = qjs_heap_class_for(n);
    if (class_index == QJS_HEAP_SYSTEM_CLASS) {
        if (n > SIZE_MAX - QJS_HEAP_HEADER_SIZE)
            return NULL;
        h = zeroed ? heap->functions.calloc(heap->opaque, 1, n + QJS_HEAP_HEADER_SIZE)
                   : heap->functions.malloc(heap->opaque, n + QJS_HEAP_HEADER_SIZE);
        if (!h)
            return NULL;
        h->slot = QJS_HEAP_NO_SLOT;
        h->class_index = QJS_HEAP_SYSTEM_CLASS;
        return h + 1;
    }
    if (__builtin_expect(link_empty(&heap->available[class_index]), 0) && !chunk_new(heap, class_index))
        return NULL;
    chunk = HEAP_CONTAINER(heap->available[class_index].next, heap_chunk, available);
    size = qjs_heap_class_sizes[class_index];
    slot = chunk->free;
    if (slot != QJS_HEAP_NO_SLOT) {
        h = slot_header(chunk, slot, size);
        chunk->free = h->slot;
    } else {
        slot = chunk->fresh++;
        h = slot_header(chunk, slot, size);
        heap_unpoison(h, QJS_HEAP_HEADER_SIZE);
        h->class_index = (uint8_t)class_index;
    }
    h->slot = (uint16_t)slot;
    if (++chunk->used == chunk->capacity)
        link_remove(&chunk->available);
    heap_unpoison(h + 1, size - QJS_HEAP_HEADER_SIZE);
    if (zeroed)
        memset(h + 1, 0, n);
    return h + 1;
}

void *qjs_heap_block(qjs_heap *heap, size_t n, int zeroed) { return heap_block(heap, n, zeroed); }

/* The limit test, without the wrap-around of n + base for huge n. */
static int over_limit(const qjs_heap *heap, size_t base, size_t n)
{
    size_t most = heap->limit - 1; /* a limit of 0 wraps to no limit */
    return base > most || n > most - base;
}

static void *account_new(qjs_heap *heap, void *ptr)
{
    if (ptr) {
        heap->block_count++;
        heap->tracked += accounted_size(heap, header_of(ptr));
    }
    return ptr;
}

void *qjs_heap_malloc(qjs_heap *heap, size_t n)
{
    if (n == 0 || over_limit(heap, heap->tracked, n))
        return NULL;
    return account_new(heap, qjs_heap_block(heap, n, 0));
}

void *qjs_heap_calloc(qjs_heap *heap, size_t count, size_t size)
{
    if (count == 0 || size == 0)
        heap_zero_calloc();
    if (size > SIZE_MAX / count)
        return NULL;
    if (over_limit(heap, heap->tracked, count * size))
        return NULL;
    return account_new(heap, qjs_heap_block(heap, count * size, 1));
}

void *qjs_heap_mallocz(qjs_heap *heap, size_t n) { return qjs_heap_calloc(heap, 1, n); }

void qjs_heap_free(qjs_heap *heap, void *ptr)
{
    qjs_heap_header *h;
    size_t size;
    if (!ptr)
        return;
    h = header_of(ptr);
    size = accounted_size(heap, h);
    if (heap->tracked < size)
        heap_underflow(size, heap->tracked);
    heap->block_count--;
    heap->tracked -= size;
    block_release(heap, h);
}

/* Gives a live block room for n bytes (n > 0): in place when its class already holds them, otherwise in a
   new block that keeps the engine's header fields. The old block stays as it was when this fails. */
static inline __attribute__((always_inline)) void *block_resize(qjs_heap *heap, void *ptr, size_t n)
{
    qjs_heap_header *h = header_of(ptr), *moved;
    size_t usable;
    void *result;
    if (h == &heap->zero_block)
        return heap_block(heap, n, 0);
    if (h->class_index == QJS_HEAP_SYSTEM_CLASS) {
        if (n > SIZE_MAX - QJS_HEAP_HEADER_SIZE)
            return NULL;
        moved = heap->functions.realloc(heap->opaque, h, n + QJS_HEAP_HEADER_SIZE);
        if (!moved)
            return NULL;
        moved->slot = QJS_HEAP_NO_SLOT;
        moved->class_index = QJS_HEAP_SYSTEM_CLASS;
        return moved + 1;
    }
    usable = qjs_heap_class_sizes[h->class_index] - QJS_HEAP_HEADER_SIZE;
    if (n <= usable)
        return ptr; /* a class block never shrinks into a smaller class */
    result = heap_block(heap, n, 0);
    if (!result)
        return NULL;
    moved = header_of(result);
    moved->engine_flags = h->engine_flags;
    moved->engine_ref_count = h->engine_ref_count;
    memcpy(result, ptr, usable);
    slot_free(heap, h);
    return result;
}

void *qjs_heap_realloc(qjs_heap *heap, void *ptr, size_t n)
{
    size_t old_size, base;
    void *result;
    if (!ptr)
        return n ? qjs_heap_malloc(heap, n) : NULL;
    if (n == 0) {
        qjs_heap_free(heap, ptr);
        return NULL;
    }
    old_size = accounted_size(heap, header_of(ptr));
    base = heap->tracked >= old_size ? heap->tracked - old_size : 0;
    if (over_limit(heap, base, n))
        return NULL;
    result = block_resize(heap, ptr, n);
    if (result) /* a system block may grow where it is */
        heap->tracked = heap->tracked - old_size + accounted_size(heap, header_of(result));
    return result;
}

size_t qjs_heap_usable_size(const qjs_heap *heap, const void *ptr)
{
    const qjs_heap_header *h;
    if (!ptr)
        return 0;
    h = header_of(ptr);
    if (h == &heap->zero_block)
        return 0;
    if (h->class_index == QJS_HEAP_SYSTEM_CLASS)
        return system_usable(heap, h);
    return qjs_heap_class_sizes[h->class_index] - QJS_HEAP_HEADER_SIZE;
}

size_t qjs_heap_default_usable_size(const void *ptr)
{
    const qjs_heap_header *h;
    size_t size;
    if (!ptr)
        return 0;
    h = header_of(ptr);
    if (h->class_index != QJS_HEAP_SYSTEM_CLASS)
        return qjs_heap_class_sizes[h->class_index] - QJS_HEAP_HEADER_SIZE;
    size = default_usable_size(h);
    return size > QJS_HEAP_HEADER_SIZE ? size - QJS_HEAP_HEADER_SIZE : 0;
}

/* ---- the engine's own blocks ---- */

/* The engine counts these blocks and applies its limit itself, so they skip the heap's accounting:
   each call is the class arithmetic and a free-list step, as in the engine's own small-block code. */
#define ENGINE_HEAP(opaque) (*(qjs_heap **)(opaque))

void *qjs_heap_engine_malloc(void *opaque, size_t n) { return heap_block(ENGINE_HEAP(opaque), n, 0); }

void *qjs_heap_engine_calloc(void *opaque, size_t n)
{
    /* the engine asks for no empty blocks; the heap's zero-size block is never written */
    return n ? heap_block(ENGINE_HEAP(opaque), n, 1) : NULL;
}

void qjs_heap_engine_free(void *opaque, void *ptr)
{
    qjs_heap *heap = ENGINE_HEAP(opaque);
    qjs_heap_header *h;
    if (!ptr)
        return;
    h = header_of(ptr);
    if (__builtin_expect(h->class_index != QJS_HEAP_SYSTEM_CLASS, 1))
        slot_free(heap, h);
    else if (h != &heap->zero_block)
        heap->functions.free(heap->opaque, h);
}

void *qjs_heap_engine_realloc(void *opaque, void *ptr, size_t n) { return block_resize(ENGINE_HEAP(opaque), ptr, n); }

size_t qjs_heap_engine_usable_size(void *opaque, const void *ptr)
{
    const qjs_heap_header *h;
    if (!ptr)
        return 0;
    h = header_of(ptr);
    if (__builtin_expect(h->class_index != QJS_HEAP_SYSTEM_CLASS, 1))
        return qjs_heap_class_sizes[h->class_index] - QJS_HEAP_HEADER_SIZE;
    return qjs_heap_usable_size(ENGINE_HEAP(opaque), ptr);
}

/* ---- the heap record ---- */

qjs_heap *qjs_heap_new(const qjs_heap_functions *functions, void *opaque, const qjs_heap_os *os)
{
    qjs_heap *heap;
    unsigned i;
    if (!functions)
        functions = &heap_default_functions;
    heap = functions->calloc(opaque, 1, sizeof(qjs_heap));
    if (!heap)
        return NULL;
    heap->functions = *functions;
    heap->opaque = opaque;
    heap->limit = 0;
    for (i = 0; i < QJS_HEAP_CLASS_COUNT; i++) {
        link_init(&heap->all_chunks[i]);
        link_init(&heap->available[i]);
    }
    heap->zero_block.slot = QJS_HEAP_NO_SLOT;
    heap->zero_block.class_index = QJS_HEAP_SYSTEM_CLASS;
#if !QJS_HEAP_CHUNKS_FROM_MALLOC
    heap->os = os ? *os : heap_default_os;
    link_init(&heap->mappings);
    heap->spare = NULL;
    {
        long page = heap->os.page_size();
        heap->page_size = page < 1 ? 4096 : (size_t)page;
        /* Advice works page by page, so a page must hold whole chunks of one mapping. */
        if (heap->page_size % QJS_HEAP_CHUNK_SIZE == 0 && heap->page_size <= QJS_HEAP_MAPPING_SIZE &&
            QJS_HEAP_MAPPING_SIZE % heap->page_size == 0)
            heap->chunks_per_page = (unsigned)(heap->page_size / QJS_HEAP_CHUNK_SIZE);
    }
#else
    (void)os;
#endif
    /* The record is the first block. */
    heap->block_count = 1;
    heap->tracked = (functions->usable_size ? functions->usable_size(heap) : 0) + HEAP_BLOCK_OVERHEAD;
    return heap;
}

void qjs_heap_release(qjs_heap *heap)
{
    unsigned i;
    if (!heap)
        return;
#if QJS_HEAP_CHUNKS_FROM_MALLOC
    for (i = 0; i < QJS_HEAP_CLASS_COUNT; i++) {
        heap_link *head = &heap->all_chunks[i];
        while (!link_empty(head)) {
            heap_chunk *chunk = HEAP_CONTAINER(head->next, heap_chunk, all);
            link_remove(&chunk->all);
            heap_unpoison(chunk, sizeof(heap_chunk) + (size_t)chunk->capacity * qjs_heap_class_sizes[i]);
            heap->functions.free(heap->opaque, chunk);
        }
    }
#else
    for (i = 0; i < QJS_HEAP_CLASS_COUNT; i++) {
        link_init(&heap->all_chunks[i]);
        link_init(&heap->available[i]);
    }
    while (!link_empty(&heap->mappings)) {
        heap_mapping *m = HEAP_CONTAINER(heap->mappings.next, heap_mapping, link);
        link_remove(&m->link);
        mapping_unmap(heap, m);
    }
    if (heap->spare) {
        mapping_unmap(heap, heap->spare);
        heap->spare = NULL;
    }
#endif
    heap->functions.free(heap->opaque, heap);
}

void qjs_heap_set_limit(qjs_heap *heap, size_t limit) { heap->limit = limit; }

void qjs_heap_retain_chunks(qjs_heap *heap, size_t chunks)
{
#if !QJS_HEAP_CHUNKS_FROM_MALLOC
    heap->retained_chunks = chunks;
    heap_purge(heap);
#else
    (void)heap;
    (void)chunks;
#endif
}

void qjs_heap_trim(qjs_heap *heap)
{
#if !QJS_HEAP_CHUNKS_FROM_MALLOC
    heap->peak_chunks = heap->live_chunks;
    heap_purge(heap);
#else
    (void)heap;
#endif
}
size_t qjs_heap_limit(const qjs_heap *heap) { return heap->limit; }
size_t qjs_heap_block_count(const qjs_heap *heap) { return heap->block_count; }
size_t qjs_heap_tracked_bytes(const qjs_heap *heap) { return heap->tracked; }
