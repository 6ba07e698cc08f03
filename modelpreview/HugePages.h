// Large import arrays on 2 MiB pages where the kernel grants them on request: a model's arrays run to tens
// of megabytes, and faulting them in 4 KiB at a time costs more than filling them. Only advice: where
// transparent huge pages are off, or for a buffer smaller than a huge page, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Room for n values in a vector that holds no storage yet, advised before anything is written into it.
template <typename T>
void reserveOnHugePages(std::vector<T>& values, std::size_t n) {
    values.reserve(n);
    adviseHugePages(values.data(), values.capacity() * sizeof(T));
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

}  // namespace bw
