// The doubles JSON has no text for, which the protocol's writers must leave out or refuse.
#pragma once

#include <limits>

namespace bw::test {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace bw::test
