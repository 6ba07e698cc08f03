// Immutable bytes shared by reference: either owned in memory or a read-only mapping of a sealed
// memfd that arrived from the peer (kept mapped while any copy of the blob lives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bw::ipc {

class Blob {
public:
    Blob() = default;
    explicit Blob(std::vector<uint8_t> bytes);
    explicit Blob(std::string_view bytes);
    // Takes over a read-only mapping; it is unmapped when the last copy goes.
    static Blob adoptMapping(void* base, size_t size);

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::vector<uint8_t> copy() const { return {data_, data_ + size_}; }

    // Compares contents.
    bool operator==(const Blob& other) const;

private:
    std::shared_ptr<const void> storage_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace bw::ipc
