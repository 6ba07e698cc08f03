/*
 * Unpacks the compressed parts of a crate. decompress sizes its output once, after bounding it and
 * charging the budget, and decodeBlock appends each LZ4 block to it. decodeIntegers then rebuilds
 * a list of integers from such plain bytes, and encodedIntegersSize gives the capacity to ask for
 * beforehand. Malformed input yields none rather than a partial result.
 */
#include "modelpreview/import/usd/CrateCoding.h"

#include <lz4.h>

#include <climits>

#include "platform/ByteReader.h"

namespace bw::Usd::CrateCoding {

namespace {

// Appends one block at produced, which advances only on success. out is already at its full size,
// and the room left in it is the limit LZ4 may write to.
bool decodeBlock(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out, std::uint64_t& produced) {
    const std::uint64_t room = out.size() - produced;
    // LZ4 takes its sizes as int. The output limit below fits too, because maxChunkOutput is less
    // than INT_MAX.
    if (source.size() > INT_MAX) return false;
    const int capacity = static_cast<int>(std::min<std::uint64_t>(room, maxChunkOutput));
    if (source.empty()) return false;
    const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(source.data()),
                                           reinterpret_cast<char*>(out.data() + produced),
                                           static_cast<int>(source.size()), capacity);
    if (result < 0) return false;
    produced += static_cast<std::uint64_t>(result);
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> blob, std::uint64_t capacity,
                                                    bool exact, Budget& budget) {
    if (blob.empty()) return std::nullopt;
    // The blob cannot expand past LZ4's best ratio, which bounds a claimed size before we allocate it.
    if (capacity > 255 * static_cast<std::uint64_t>(blob.size()) + 255) {
        // A 10-byte blob can give at most 2,805 bytes. An exact size above that can't be met,
        // while a mere upper limit is lowered to it.
        if (exact) return std::nullopt;
        capacity = 255 * static_cast<std::uint64_t>(blob.size()) + 255;
    }
    if (!budget.charge(capacity, 1)) return std::nullopt;
    std::vector<std::uint8_t> out(capacity);
    std::uint64_t produced = 0;
    // Unsigned: counts above 127 are corrupt, not negative.
    const std::uint8_t chunks = blob[0];
    ByteReader reader(blob.subspan(1));
    // With a count of 0 the rest of the blob is a single block without a length. Otherwise each
    // chunk has a 32-bit length before it, and the chunks are decoded one after another into the
    // same output.
    if (chunks == 0) {
        if (!decodeBlock(reader.bytes(), out, produced)) return std::nullopt;
    } else if (chunks <= 127) {
        for (int i = 0; i < chunks; ++i) {
            const auto length = reader.i32();
            if (!length || *length < 0) return std::nullopt;
            const auto chunk = reader.take(static_cast<std::uint64_t>(*length));
            if (!chunk || !decodeBlock(*chunk, out, produced)) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (exact && produced != capacity) return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<std::uint64_t> encodedIntegersSize(std::uint64_t count, int width) {
    if (count == 0) return 0;
    // Past 2^56 the size formula itself would overflow; no budget allows that many anyway.
    if (count > (std::uint64_t{1} << 56)) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(width);
    // The common delta, the 2-bit codes rounded up to whole bytes, and every delta at full width:
    // 5 integers of 4 bytes take at most 4 + 2 + 20 = 26.
    return w + (count * 2 + 7) / 8 + count * w;
}

std::optional<std::vector<std::uint64_t>> decodeIntegers(std::span<const std::uint8_t> encoded, std::uint64_t count,
                                                         int width) {
    if (width != 4 && width != 8) return std::nullopt;
    if (count == 0) return std::vector<std::uint64_t>();
    const std::uint64_t codeBytes = (count * 2 + 7) / 8;
    // Every integer takes at least its two code bits, so a count the buffer cannot hold is refused here.
    if (codeBytes > encoded.size()) return std::nullopt;
    ByteReader reader(encoded);
    const std::uint64_t mask = width == 4 ? 0xffffffffu : ~std::uint64_t{0};
    // Sign-extends to 64 bits, so that adding a negative delta with unsigned wrap-around
    // subtracts.
    const auto readSigned = [&](int bytes) -> std::optional<std::uint64_t> {
        switch (bytes) {
            case 1: if (auto v = reader.read<std::int8_t>()) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)); break;
            case 2: if (auto v = reader.read<std::int16_t>()) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)); break;
            case 4: if (auto v = reader.read<std::int32_t>()) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)); break;
            case 8: if (auto v = reader.read<std::int64_t>()) return static_cast<std::uint64_t>(*v); break;
        }
        return std::nullopt;
    };
    // The reads follow the layout: common delta, codes, then the deltas that the loop takes from
    // the same reader.
    const auto common = readSigned(width);
    const auto codes = reader.take(codeBytes);
    if (!common || !codes) return std::nullopt;
    const int small = width / 4, medium = width / 2;
    std::vector<std::uint64_t> out;
    out.reserve(count);
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Four codes to a byte, lowest bits first: integer 5 uses bits 2 and 3 of byte 1. Code 0
        // takes the common delta and reads nothing.
        const int code = ((*codes)[i / 4] >> (2 * (i % 4))) & 3;
        std::optional<std::uint64_t> delta = *common;
        if (code == 1) delta = readSigned(small);
        else if (code == 2) delta = readSigned(medium);
        else if (code == 3) delta = readSigned(width);
        if (!delta) return std::nullopt;
        // Width 4, common delta 1, code byte 0x04 and one delta byte 0xff give 1, 0, 1. The mask
        // keeps 4-byte sums within 32 bits.
        previous = (previous + *delta) & mask;
        out.push_back(previous);
    }
    return out;
}

}  // namespace bw::Usd::CrateCoding
