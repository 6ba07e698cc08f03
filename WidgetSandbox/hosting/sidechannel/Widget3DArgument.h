// Values a 3D call would carry: numbers, texts and borrowed byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bw {

struct Widget3DBytes {
    enum class Kind { float32, uint16, uint32, other };

    const void* borrowedPointer = nullptr;  // not owned
    std::int64_t length = 0;
    Kind kind = Kind::other;

    // A copy of the bytes; empty (without touching the pointer) when there are none.
    std::vector<std::uint8_t> copy() const;

    bool operator==(const Widget3DBytes&) const = default;
};

struct Widget3DArgument {
    std::variant<std::monostate, double, std::string, Widget3DBytes> value;

    // The number when it is finite.
    std::optional<double> number() const;
    // The number clamped to +-1e9 and truncated toward zero; 0 for anything else.
    std::int64_t integer() const;
    std::optional<Widget3DBytes> bytes() const;
};

}  // namespace bw
