// IEEE 754 half precision widened to single precision: infinities, not-a-number values and subnormals kept.
#pragma once

#include <cstdint>
#include <cstring>

namespace bw {

inline float halfToFloat(std::uint16_t bits) {
    const std::uint32_t sign = (bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1f;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t out;
    if (exponent == 0x1f) {
        out = sign | 0x7f800000u | mantissa << 13;  // infinity or NaN, kept
    } else if (exponent != 0) {
        out = sign | (exponent + 112) << 23 | mantissa << 13;
    } else if (mantissa == 0) {
        out = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading bit is the implicit one.
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        out = sign | e << 23 | (mantissa & 0x3ffu) << 13;
    }
    float value;
    std::memcpy(&value, &out, 4);
    return value;
}

}  // namespace bw
