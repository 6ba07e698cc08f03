/*
 * Keeps a block of bytes alive through one type-erased shared owner, a heap vector or a memory
 * mapping, while a raw pointer and a size give access, so copies share the bytes.
 */
#include "ipc/Blob.h"

#include <sys/mman.h>

#include <cstring>

namespace bw::ipc {

Blob::Blob(std::vector<uint8_t> bytes) {
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    storage_ = std::move(owned);
}

Blob::Blob(std::string_view bytes)
    : Blob(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size())) {}

Blob Blob::adoptMapping(void* base, size_t size) {
    Blob blob;
    blob.storage_ = std::shared_ptr<const void>(base, [size](const void* p) {
        ::munmap(const_cast<void*>(p), size);
    });
    blob.data_ = static_cast<const uint8_t*>(base);
    blob.size_ = size;
    return blob;
}

bool Blob::operator==(const Blob& other) const {
    // An empty blob may hold a null pointer, which memcmp must not get even for zero bytes.
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

}  // namespace bw::ipc
