// Large import arrays on 2 MiB pages where the kernel grants them on request: a model's arrays run to tens
// of megabytes, and faulting them in 4 KiB at a time costs more than filling them. Only advice: where
// transparent huge pages are off, or for a buffer smaller than a huge page, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; the C library's headers may predate it
#endif

namespace bw {

// The whole 2 MiB pages inside [data, data + bytes), asked for before they are first written.
inline void adviseHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;
    if (data == nullptr || bytes < hugePage) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(hugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A capacity for at least n values of T that a large block is rounded up to: the allocation is then whole
// 2 MiB pages less the allocator's header, which malloc maps on its own and the kernel places at a huge-page
// boundary, so the block lies on huge pages from its first byte to its last.
template <typename T>
std::size_t hugePageCapacity(std::size_t n) {
    constexpr std::size_t hugePage = 2 * 1024 * 1024, header = 24, smallest = 256 * 1024;
    if (n > (SIZE_MAX - 2 * hugePage) / sizeof(T) || n * sizeof(T) < smallest) return n;
    const std::size_t mapped = (n * sizeof(T) + header + hugePage - 1) & ~(hugePage - 1);
    return (mapped - header) / sizeof(T);
}

// The 2 MiB pages that hold a block of capacity bytes sized by hugePageCapacity, advised before anything is
// written: all of them when the block starts right at a huge-page boundary (its own mapping), else the
// whole ones inside it.
inline void adviseHugePagesOfBlock(const void* data, std::size_t capacity) {
    constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = begin & ~(hugePage - 1);
    if (data == nullptr || begin - first > 64) {
        adviseHugePages(data, capacity);
        return;
    }
    const std::uintptr_t last = (begin + capacity + hugePage - 1) & ~(hugePage - 1);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    // malloc wrote its header before the advice, so the first page already holds a small page, which would
    // keep it off a huge one: it is made one now (where the kernel can, else nothing changes).
    ::madvise(reinterpret_cast<void*>(first), hugePage, MADV_COLLAPSE);
}

// Room for n values in a vector that holds no storage yet, advised before anything is written into it.
template <typename T>
void reserveOnHugePages(std::vector<T>& values, std::size_t n) {
    values.reserve(hugePageCapacity<T>(n));
    adviseHugePagesOfBlock(values.data(), values.capacity() * sizeof(T));
}

// assign(n, value), into fresh storage advised first when the vector has no room for n (assign would fill
// what it allocates at once).
template <typename T>
void assignOnHugePages(std::vector<T>& values, std::size_t n, const T& value) {
    if (values.capacity() >= n) {
        values.assign(n, value);
        return;
    }
    std::vector<T> fresh;
    reserveOnHugePages(fresh, n);
    fresh.assign(n, value);
    values = std::move(fresh);
}

// An import's own large arrays (the model's bytes, index blocks, scratch), on 2 MiB pages of their own: a
// block of at least minBytes is mapped on whole, aligned huge pages advised before first written, so one of a
// few hundred KiB is faulted in once rather than 4 KiB at a time (a fault costs far more than clearing its
// page), and is handed back to the system when freed without moving malloc's own threshold for mapping.
// Smaller blocks come from the heap.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t hugePage = 2 * 1024 * 1024;
    static constexpr std::size_t minBytes = 128 * 1024;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T) - hugePage) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < minBytes) return std::allocator<T>().allocate(n);
        const std::size_t length = mapped(bytes);
        // One page more than asked, so an aligned start lies within; the rest is handed back.
        void* map = ::mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        const auto begin = reinterpret_cast<std::uintptr_t>(map);
        const std::uintptr_t aligned = (begin + hugePage - 1) & ~(hugePage - 1);
        if (aligned > begin) ::munmap(map, aligned - begin);
        ::munmap(reinterpret_cast<void*>(aligned + length), begin + hugePage - aligned);
        ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < minBytes) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        ::munmap(p, mapped(bytes));
    }
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    static std::size_t mapped(std::size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }
};

template <typename T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

// Room for n trivial values of T by HugePageAllocator, left unwritten: only the pages written are touched.
template <typename T>
std::shared_ptr<T[]> sharedOnHugePages(std::size_t n) {
    n = n > 0 ? n : 1;
    return std::shared_ptr<T[]>(HugePageAllocator<T>().allocate(n),
                                [n](T* values) { HugePageAllocator<T>().deallocate(values, n); });
}

}  // namespace bw
