// An image that a texture can be drawn from: an image object of the model, or PNG/JPEG bytes whose
// header is read first and whose pixels are decoded only when drawn, straight into the target size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "modelpreview/import/ImportScene.h"
#include "modelpreview/import/TextureDecodeBudget.h"

namespace bw {

class TextureImage {
public:
    virtual ~TextureImage() = default;

    // Size as shown, after the file's orientation is applied.
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    // The whole image drawn into a premultiplied sRGB RGBA bitmap of width x height (each at least 1);
    // none when the pixels cannot be decoded or the budget's time runs out while they are.
    virtual std::optional<std::vector<std::uint8_t>> draw(std::int64_t width, std::int64_t height,
                                                          const TextureDecodeBudget& budget) const = 0;
    std::optional<std::vector<std::uint8_t>> draw(std::int64_t width, std::int64_t height) const {
        return draw(width, height, TextureDecodeBudget::unlimited());
    }

    static std::unique_ptr<TextureImage> fromImage(std::shared_ptr<const ImportScene::Image> image);
    // PNG or JPEG by signature; none for other bytes, a bad header, or a size over the caps below, which
    // are checked before any pixel is decoded.
    static std::unique_ptr<TextureImage> decode(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

    static constexpr std::int64_t maxSourcePixels = 64 * 1024 * 1024;
    // Interlaced PNG rows arrive in passes and progressive JPEG keeps all its coefficients, so such images
    // are held whole while decoding: a lower cap.
    static constexpr std::int64_t maxInterlacedPixels = 16 * 1024 * 1024;
    static constexpr std::int64_t maxSourceSide = 65'535;

    // The JPEG orientation (1 to 8) in an APP1 Exif block; 1 when absent or unreadable.
    static int exifOrientation(std::span<const std::uint8_t> app1);
    // Rotates or mirrors a premultiplied RGBA bitmap of width x height as orientation asks; for 5 to 8 the
    // result is height x width.
    static std::vector<std::uint8_t> oriented(const std::vector<std::uint8_t>& pixels, std::int64_t width,
                                              std::int64_t height, int orientation);

protected:
    TextureImage(std::int64_t width, std::int64_t height) : width_(width), height_(height) {}

private:
    std::int64_t width_;
    std::int64_t height_;
};

}  // namespace bw
