// A rectangle in a feed space's own coordinates, in points. The feed reads only the vertical
// extent; a negative height counts as the same rectangle measured from its other edge.
#pragma once

#include <algorithm>
#include <cmath>

namespace bw {

struct FeedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minY() const { return std::min(y, y + height); }
    double maxY() const { return std::max(y, y + height); }
    double absHeight() const { return std::fabs(height); }

    bool operator==(const FeedRect&) const = default;
};

}  // namespace bw
