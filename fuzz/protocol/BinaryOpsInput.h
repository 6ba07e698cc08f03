// Splits a fuzz input into a binary op stream. Input: flags byte, 2-byte word-byte count, the words
// (little-endian), then the string bytes. Unless flag bit 0 is set the stream starts with a valid
// header, so the fuzzer spends its time on instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "WidgetSandbox/protocol/BinaryOps.h"

namespace bw::fuzz {

struct BinaryOpsInput {
    uint8_t flags = 0;
    BinaryOpsPayload payload;
};

inline std::optional<BinaryOpsInput> binaryOpsInput(const uint8_t* data, size_t size) {
    if (size < 3) return std::nullopt;
    BinaryOpsInput input;
    input.flags = data[0];
    size_t wordBytes = size_t(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (wordBytes > size) wordBytes = size;
    auto& payload = input.payload;
    payload.words.resize(wordBytes / 4);
    if (!payload.words.empty()) std::memcpy(payload.words.data(), data, payload.words.size() * 4);
    payload.strings.assign(data + wordBytes, data + size);
    if (!(input.flags & 1) && !payload.words.empty()) payload.words[0] = BinaryOps::headerWord;
    return input;
}

}  // namespace bw::fuzz
