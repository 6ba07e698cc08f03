// Counting stand-ins for the heap's memory functions and operating-system calls.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <vector>

#include "WidgetSandbox/runtime/box/qjs_heap.h"

namespace bw::test {

// The hooks carry no context, so the fakes keep theirs here; tests reset it in SetUp.
struct FakeSystem {
    long pageSize = 4096;
    bool failMap = false;
    int maps = 0;
    int unmaps = 0;
    std::vector<std::pair<void*, size_t>> freed;   // advise_free calls
    std::vector<std::pair<void*, size_t>> reused;  // advise_reuse calls
    enum class Call { map, unmap, free, reuse };
    struct Event {
        Call call;
        void* base;
        size_t size;
    };
    std::vector<Event> calls;  // every successful operating-system call, in order

    bool failMalloc = false;
    int mallocs = 0;
    int frees = 0;
    const void* record = nullptr;  // first calloc: the heap record
    size_t recordUsable = 0;       // answered for the record when not 0
    size_t usableBonus = 0;        // added to every other answer (to break the accounting)

    static FakeSystem& current() {
        static FakeSystem s;
        return s;
    }

    static void* map(size_t size) {
        auto& s = current();
        if (s.failMap) return nullptr;
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        s.maps++;
        s.calls.push_back({Call::map, base, size});
        return base;
    }
    static void unmap(void* base, size_t size) {
        current().unmaps++;
        current().calls.push_back({Call::unmap, base, size});
        munmap(base, size);
    }
    static void adviseFree(void* page, size_t size) {
        current().freed.emplace_back(page, size);
        current().calls.push_back({Call::free, page, size});
    }
    static void adviseReuse(void* page, size_t size) {
        current().reused.emplace_back(page, size);
        current().calls.push_back({Call::reuse, page, size});
    }
    static long page() { return current().pageSize; }

    static void* calloc(void*, size_t count, size_t size) {
        auto& s = current();
        if (s.failMalloc) return nullptr;
        s.mallocs++;
        void* p = std::calloc(count, size);
        if (!s.record) s.record = p;
        return p;
    }
    static void* malloc(void*, size_t size) {
        auto& s = current();
        if (s.failMalloc) return nullptr;
        s.mallocs++;
        return std::malloc(size);
    }
    static void free(void*, void* p) {
        if (!p) return;
        current().frees++;
        std::free(p);
    }
    static void* realloc(void*, void* p, size_t size) {
        auto& s = current();
        if (s.failMalloc) return nullptr;
        return std::realloc(p, size);
    }
    static size_t usable(const void* p) {
        auto& s = current();
        if (p == s.record && s.recordUsable) return s.recordUsable;
        return malloc_usable_size(const_cast<void*>(p)) + s.usableBonus;
    }

    static const qjs_heap_os* os() {
        static const qjs_heap_os o = {map, unmap, adviseFree, adviseReuse, page};
        return &o;
    }
    static const qjs_heap_functions* functions() {
        static const qjs_heap_functions f = {calloc, malloc, free, realloc, usable};
        return &f;
    }
    static void reset() { current() = FakeSystem{}; }

    // Bytes the heap holds from the system now: mapped and not unmapped, less the pages it has
    // advised away and not taken back since.
    size_t heldBytes() const {
        std::map<uintptr_t, bool> advised;  // every mapped 4 KiB page
        for (const Event& e : calls) {
            for (size_t at = 0; at < e.size; at += 4096) {
                const uintptr_t page = reinterpret_cast<uintptr_t>(e.base) + at;
                if (e.call == Call::unmap) advised.erase(page);
                else advised[page] = e.call == Call::free;
            }
        }
        size_t held = 0;
        for (const auto& [page, away] : advised) held += away ? 0 : 4096;
        return held;
    }
};

inline const qjs_heap_header* headerOf(const void* p) {
    return static_cast<const qjs_heap_header*>(p) - 1;
}

// The class a request needs, by search over the table rather than by the heap's formulas.
inline unsigned classBySearch(size_t n) {
    size_t g = ((n + 7) & ~size_t{7}) + 8;
    for (unsigned c = 0; qjs_heap_class_sizes[c] != 0; c++)
        if (qjs_heap_class_sizes[c] >= g) return c;
    return QJS_HEAP_SYSTEM_CLASS;
}

}  // namespace bw::test
