// Numbers that widgets supply (timer ids, script ids, gesture numbers, counters) turned into
// integers without undefined behaviour: a value outside the 64-bit range is not an integer.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bw {

// Truncated toward zero; none for NaN, infinities and values beyond the signed 64-bit range.
inline std::optional<int64_t> truncatedInteger(double value) {
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(value) || value >= limit || value < -limit) return std::nullopt;
    return static_cast<int64_t>(std::trunc(value));
}

// An optional sign ("+" only when `allowPlus`) and decimal digits only; none on anything else or
// on overflow.
inline std::optional<int64_t> signedDecimal(std::string_view text, bool allowPlus) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '-' || (allowPlus && text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

}  // namespace bw
