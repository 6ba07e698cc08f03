// A bitmap: premultiplied sRGB RGBA, 8 bits per component, rows from the top. `scale`
// is pixels per point, so an image of 400 x 200 pixels at scale 2 shows as 200 x 100 points.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace bw {

struct Image {
    std::int64_t width = 0;   // pixels
    std::int64_t height = 0;  // pixels
    double scale = 1;
    std::vector<std::uint8_t> pixels;

    double pointWidth() const { return double(width) / scale; }
    double pointHeight() const { return double(height) / scale; }
    std::array<std::uint8_t, 4> pixel(std::int64_t x, std::int64_t y) const {
        const auto* p = &pixels[std::size_t((y * width + x) * 4)];
        return {p[0], p[1], p[2], p[3]};
    }

    bool operator==(const Image&) const = default;
};

}  // namespace bw
