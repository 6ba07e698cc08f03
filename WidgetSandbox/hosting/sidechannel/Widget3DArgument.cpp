/*
 * Reads a loosely typed 3D call argument as the kind the caller asks for, giving an empty result
 * or zero when it holds another kind.
 */
#include "WidgetSandbox/hosting/sidechannel/Widget3DArgument.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bw {

std::vector<std::uint8_t> Widget3DBytes::copy() const {
    // A negative length must stop here, since the cast below would turn it into a huge size.
    if (length <= 0 || !borrowedPointer) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    std::memcpy(out.data(), borrowedPointer, out.size());
    return out;
}

std::optional<double> Widget3DArgument::number() const {
    const double* n = std::get_if<double>(&value);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return *n;
}

std::int64_t Widget3DArgument::integer() const {
    const auto n = number();
    if (!n) return 0;
    // Clamping precedes the cast because converting an out-of-range double is undefined; 5e12
    // gives 1000000000 and -2.7 gives -2.
    return static_cast<std::int64_t>(std::trunc(std::clamp(*n, -1e9, 1e9)));
}

// Copies only the pointer and length, so the borrowed memory must outlive the result.
std::optional<Widget3DBytes> Widget3DArgument::bytes() const {
    const Widget3DBytes* b = std::get_if<Widget3DBytes>(&value);
    if (!b) return std::nullopt;
    return *b;
}

}  // namespace bw
