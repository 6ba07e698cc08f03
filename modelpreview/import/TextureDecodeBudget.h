// What decoding may spend over all the textures of one import, so that many materials naming images
// that are costly to decode, or that fail late, cannot multiply the cost: source pixels, charged before
// an image is decoded, and the decoding thread's CPU time, which decoders check between rows. Once
// either is spent, further textures are not decoded.
#pragma once

#include <cstdint>
#include <limits>

namespace bw {

class TextureDecodeBudget {
public:
    // Room for every texture of a payload at 4096 x 4096, or eight at the largest source size.
    static constexpr std::int64_t standardPixels = 512LL * 1024 * 1024;
    static constexpr double standardSeconds = 5;

    explicit TextureDecodeBudget(std::int64_t pixels = standardPixels, double seconds = standardSeconds)
        : pixelsLeft_(pixels), secondsLeft_(seconds) {}

    static TextureDecodeBudget unlimited() {
        return TextureDecodeBudget(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<double>::infinity());
    }

    // Charges one image's pixels; false, charging nothing, when fewer are left.
    bool takePixels(std::int64_t pixels);

    // Time counts only between begin() and end(), around one image's decoding.
    void begin();
    void end();
    bool hasTime() const;

private:
    std::int64_t pixelsLeft_;
    double secondsLeft_;
    double startedAt_ = -1;
};

// Counts one image's decoding against a budget for as long as it lives.
class TextureDecoding {
public:
    explicit TextureDecoding(TextureDecodeBudget& budget) : budget_(budget) { budget_.begin(); }
    ~TextureDecoding() { budget_.end(); }
    TextureDecoding(const TextureDecoding&) = delete;
    TextureDecoding& operator=(const TextureDecoding&) = delete;

private:
    TextureDecodeBudget& budget_;
};

}  // namespace bw
