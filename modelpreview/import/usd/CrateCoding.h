// The two codings inside a usdc crate: the LZ4 wrapper (a chunk count byte, then raw LZ4 blocks) and the
// integer coding (a common delta, 2-bit codes and variable-width deltas).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modelpreview/import/usd/UsdLayer.h"

namespace bw::Usd::CrateCoding {

// A single chunk never decodes to more than this (LZ4's largest input).
inline constexpr std::uint64_t maxChunkOutput = 0x7E000000;

// The largest blob a writer makes for n bytes of input.
inline std::uint64_t compressedBound(std::uint64_t n) { return n + n / 255 + 16 + 1; }

// Decodes an LZ4-wrapped blob into at most capacity bytes (exactly capacity when exact is set). The
// capacity is charged to the budget before anything is allocated.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> blob, std::uint64_t capacity,
                                                    bool exact, Budget& budget);

// The decompressed size that count integers of width bytes may take at most.
std::optional<std::uint64_t> encodedIntegersSize(std::uint64_t count, int width);

// count integers from an encoded buffer, 4 or 8 bytes wide, summed with unsigned wrap-around.
std::optional<std::vector<std::uint64_t>> decodeIntegers(std::span<const std::uint8_t> encoded, std::uint64_t count,
                                                         int width);

}  // namespace bw::Usd::CrateCoding
