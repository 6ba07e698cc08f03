// An insert-only map from small keys to non-negative indices, open addressing with linear probing: the
// corner and position look-ups of extraction and normal generation run once per corner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace bw {

// A well-mixed 64-bit hash step: linear probing needs every key bit to reach the low bits.
inline std::uint64_t mixBits(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

template <typename Key, typename Hash>
class FlatIndexMap {
public:
    // Empties the map, sized for about expected keys.
    void reset(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected + expected / 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
        size_ = 0;
    }

    // The index stored for key, or value after storing it; second is true when it was stored now.
    std::pair<std::int32_t, bool> tryEmplace(const Key& key, std::int32_t value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();  // at most three quarters full
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = Hash{}(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.value < 0) {
                slot.key = key;
                slot.value = value;
                ++size_;
                return {value, true};
            }
            if (slot.key == key) return {slot.value, false};
        }
    }

    std::size_t size() const { return size_; }

private:
    struct Slot {
        Key key{};
        std::int32_t value = -1;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        size_ = 0;
        for (const Slot& slot : old) {
            if (slot.value >= 0) tryEmplace(slot.key, slot.value);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace bw
