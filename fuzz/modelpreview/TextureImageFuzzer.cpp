// PNG and JPEG decoding on hostile bytes, drawn at the size the texture store would ask for.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "modelpreview/import/TextureImage.h"
#include "modelpreview/import/TextureStore.h"

BW_FUZZ_TARGET(TextureImageFuzzer) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    const auto image = bw::TextureImage::decode(bytes);
    if (!image) return 0;
    const auto [width, height] = bw::TextureStore::fittedSize(image->width(), image->height(), 256);
    const auto pixels = image->draw(width, height);
    if (pixels && static_cast<std::int64_t>(pixels->size()) != width * height * 4) std::abort();
    return 0;
}
