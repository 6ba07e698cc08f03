// The "BWQB" container of precompiled scripts: a 24-byte header tying the compiled object to the
// exact source text it came from, then QuickJS-ng's serialised script. The engines write and check
// it (compileBytecode, evaluateBytecode); this reads the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bw::BytecodeContainer {

inline constexpr size_t headerSize = 24;
inline constexpr uint32_t currentFormat = 1;

struct Header {
    uint32_t format = 0;
    uint64_t sourceLength = 0;  // bytes of the source's UTF-8 text
    uint64_t sourceHash = 0;

    bool operator==(const Header&) const = default;
};

// Nothing for fewer than 24 bytes or another magic.
std::optional<Header> header(std::span<const uint8_t> container);
// FNV-1a over the UTF-8 bytes from the container's own start value.
uint64_t sourceHash(std::string_view source);

}  // namespace bw::BytecodeContainer
