// Sums and products of counts and sizes that come from untrusted input, where a wrapped result
// would pass a later bounds check. The result is exact whatever the operand types (a negative
// operand included); false when it does not fit `out`, whose value is then unspecified.
#pragma once

#include <concepts>

namespace bw {

template <std::integral A, std::integral B, std::integral T>
[[nodiscard]] bool checkedAdd(A a, B b, T& out) {
    return !__builtin_add_overflow(a, b, &out);
}

template <std::integral A, std::integral B, std::integral T>
[[nodiscard]] bool checkedMultiply(A a, B b, T& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace bw
