/*
 * Resizes in two passes: addRow averages a source row across its width into scaledRow_, then adds
 * that, weighted, to the output rows in sums_ that it overlaps. Column weights are worked out once
 * in the constructor, row weights afresh for each row. Rows carry no index, so they must arrive
 * top to bottom, and finish comes after the last one. Colour must be premultiplied before addRow,
 * or the hidden colour of transparent pixels would bleed into the average.
 */
#include "modelpreview/import/TextureResampler.h"

#include <algorithm>
#include <cmath>

namespace bw {

TextureResampler::TextureResampler(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t width,
                                   std::int64_t height)
    : sourceHeight_(sourceHeight), width_(width), height_(height),
      columns_(spans(sourceWidth, width)),
      rowScale_(static_cast<double>(sourceHeight) / static_cast<double>(height)),
      scaledRow_(static_cast<std::size_t>(width * 4)), sums_(static_cast<std::size_t>(width * height * 4)) {}

// Output pixel i covers the source interval [i * scale, (i + 1) * scale); each source pixel weighs by its
// overlap, so the weights of one output pixel add up to 1 (also when scaling up).
std::vector<TextureResampler::Span> TextureResampler::spans(std::int64_t source, std::int64_t target) {
    // With source 3 and target 2 the scale is 1.5: output pixel 0 takes 0.667 of source pixel 0
    // and 0.333 of pixel 1, output pixel 1 takes 0.333 of pixel 1 and 0.667 of pixel 2.
    const double scale = static_cast<double>(source) / static_cast<double>(target);
    std::vector<Span> out(static_cast<std::size_t>(target));
    for (std::int64_t i = 0; i < target; ++i) {
        const double begin = static_cast<double>(i) * scale;
        const double end = std::min(static_cast<double>(i + 1) * scale, static_cast<double>(source));
        const auto first = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(begin)), 0, source - 1);
        Span& span = out[static_cast<std::size_t>(i)];
        span.first = first;
        for (std::int64_t s = first; s < source && static_cast<double>(s) < end; ++s) {
            const double overlap = std::min(end, static_cast<double>(s + 1)) - std::max(begin, static_cast<double>(s));
            span.weights.push_back(static_cast<float>(std::max(overlap, 0.0) / scale));
        }
        // Should rounding leave an interval empty, the pixel at first counts in full, so the
        // output pixel does not turn transparent.
        if (span.weights.empty()) span.weights.push_back(1);
    }
    return out;
}

void TextureResampler::addRow(const std::uint8_t* row) {
    if (row_ >= sourceHeight_) return;
    const std::int64_t sourceRow = row_++;
    for (std::int64_t x = 0; x < width_; ++x) {
        const Span& span = columns_[static_cast<std::size_t>(x)];
        float sum[4] = {0, 0, 0, 0};
        const std::uint8_t* pixel = row + span.first * 4;
        for (float weight : span.weights) {
            for (int c = 0; c < 4; ++c) sum[c] += weight * static_cast<float>(pixel[c]);
            pixel += 4;
        }
        for (int c = 0; c < 4; ++c) scaledRow_[static_cast<std::size_t>(x * 4 + c)] = sum[c];
    }
    // Output rows whose interval overlaps [sourceRow, sourceRow + 1).
    const double begin = static_cast<double>(sourceRow);
    const double end = begin + 1;
    // The division may round to an output row that ends where this source row begins, so zero
    // overlap is skipped below rather than ending the loop. With 3 source rows into 2, source row
    // 1 adds a third of its value to each output row.
    auto first = static_cast<std::int64_t>(std::floor(begin / rowScale_));
    for (std::int64_t y = std::max<std::int64_t>(first, 0); y < height_; ++y) {
        const double outBegin = static_cast<double>(y) * rowScale_;
        const double outEnd = std::min(static_cast<double>(y + 1) * rowScale_, static_cast<double>(sourceHeight_));
        if (outBegin >= end) break;
        const double overlap = std::min(end, outEnd) - std::max(begin, outBegin);
        if (overlap <= 0) continue;
        const auto weight = static_cast<float>(overlap / rowScale_);
        float* out = sums_.data() + y * width_ * 4;
        for (std::int64_t i = 0; i < width_ * 4; ++i) out[i] += weight * scaledRow_[static_cast<std::size_t>(i)];
    }
}

std::vector<std::uint8_t> TextureResampler::finish() {
    std::vector<std::uint8_t> out(sums_.size());
    for (std::size_t i = 0; i < sums_.size(); ++i) {
        // Float weights can add up to slightly more than 1, so the sum is clamped before it is
        // narrowed to a byte.
        out[i] = static_cast<std::uint8_t>(std::lround(std::clamp(sums_[i], 0.0f, 255.0f)));
    }
    // Rounding can leave a colour one step above its alpha; premultiplied colour never exceeds alpha.
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        for (int c = 0; c < 3; ++c) out[i + c] = std::min(out[i + c], out[i + 3]);
    }
    return out;
}

void TextureResampler::premultiply(std::uint8_t* pixels, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i, pixels += 4) {
        const unsigned alpha = pixels[3];
        if (alpha == 255) continue;
        // Adding 127 rounds to the nearest step: 200 at alpha 128 gives 25,727 / 255 = 100. Alpha
        // 0 clears the colour.
        for (int c = 0; c < 3; ++c) pixels[c] = static_cast<std::uint8_t>((pixels[c] * alpha + 127) / 255);
    }
}

}  // namespace bw
