// Draws an image of one size into a bitmap of another by area averaging, row by row, so a decoder can
// stream its rows through without holding the whole source image.
#pragma once

#include <cstdint>
#include <vector>

namespace bw {

class TextureResampler {
public:
    // All sizes at least 1.
    TextureResampler(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t width, std::int64_t height);

    // The next source row: premultiplied RGBA, sourceWidth pixels. Rows beyond sourceHeight are ignored.
    void addRow(const std::uint8_t* row);
    // Premultiplied RGBA, width x height pixels. Rows never added count as transparent.
    std::vector<std::uint8_t> finish();

    // Straight alpha to premultiplied, in place, for count pixels.
    static void premultiply(std::uint8_t* pixels, std::int64_t count);

private:
    struct Span {
        std::int64_t first = 0;
        std::vector<float> weights;
    };
    static std::vector<Span> spans(std::int64_t source, std::int64_t target);

    std::int64_t sourceHeight_, width_, height_;
    std::vector<Span> columns_;
    double rowScale_;  // source rows per output row
    std::int64_t row_ = 0;
    std::vector<float> scaledRow_;
    std::vector<float> sums_;
};

}  // namespace bw
