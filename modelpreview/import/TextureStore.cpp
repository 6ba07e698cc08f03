/*
 * Turns material contents into texture indices. index looks the contents up by key, lets image and
 * thumbnail find the source, and then fits, draws and, where asked, bakes it. Cheap checks come
 * before costly ones: the known key, limits and time before the file, then byte and pixel budgets
 * before the pixels. A new texture is entered in the vector, the byte count and the maps only
 * after its draw succeeded, so a failure leaves no index without a texture.
 */
#include "modelpreview/import/TextureStore.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <sys/stat.h>

#include "modelpreview/import/TextureFiles.h"

namespace bw {

namespace {

// The whole text must be one number in range: "+12" gives 12, while "", "+", "12a" and an
// overflowing value give none. The plus sign is skipped by hand because from_chars does not accept
// one.
template <typename T>
std::optional<T> decimal(const std::string& text) {
    T value{};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    if (begin == end) return std::nullopt;
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The first of several items with the same name wins. The pointer refers into url, which must
// outlive it.
const std::string* firstItem(const TextureFiles::FileURL& url, const char* name) {
    for (const auto& [itemName, value] : url.queryItems) {
        if (itemName == name) return &value;
    }
    return nullptr;
}

// Distinguishes the textures baked from one image; empty for the identity, so plain keys stay as they were.
std::string scaleBiasKey(const ImportScene::TexelScaleBias& scaleBias) {
    if (scaleBias.isIdentity()) return {};
    std::string out = "\n";
    for (const float value : scaleBias.scale) out += std::to_string(value) + ",";
    for (const float value : scaleBias.bias) out += std::to_string(value) + ",";
    return out;
}

// The sRGB transfer curve from an encoded value in [0, 1] to linear light; srgbByte is its inverse
// and also clamps and rounds to a byte.
float linearFromSrgb(float encoded) {
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

std::uint8_t srgbByte(float linear) {
    const float encoded = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(std::lround(std::clamp(encoded, 0.0f, 1.0f) * 255));
}

}  // namespace

void TextureStore::bake(std::vector<std::uint8_t>& pixels, const ImportScene::TexelScaleBias& scaleBias) {
    // A value that is not finite would reach a float-to-byte conversion: such a pair changes nothing.
    for (int c = 0; c < 4; ++c) {
        if (!std::isfinite(scaleBias.scale[c]) || !std::isfinite(scaleBias.bias[c])) return;
    }
    // Colour goes through 4,096 steps of linear light, finer than the bytes it came from.
    constexpr int steps = 4096;
    // One entry more than steps, so that the value 1 has its own index. The table saves a pow call
    // for each colour channel of each pixel.
    std::vector<std::uint8_t> encoded(steps + 1);
    for (int i = 0; i <= steps; ++i) encoded[i] = srgbByte(static_cast<float>(i) / steps);
    const auto unit = [](float value) { return std::clamp(value, 0.0f, 1.0f); };
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const float alpha = static_cast<float>(pixels[i + 3]) / 255;
        const float newAlpha = unit(alpha * scaleBias.scale[3] + scaleBias.bias[3]);
        // For example colour 64 at alpha 128 is 0.5 straight, or 0.214 in linear light. A scale of
        // 0.5 makes that 0.107, which is encoded as 92 and stored as 46 when alpha stays at 128.
        for (int c = 0; c < 3; ++c) {
            // Stored colour is premultiplied: divided out first, applied again with the new alpha.
            const float straight = alpha > 0 ? unit(static_cast<float>(pixels[i + c]) / 255 / alpha) : 0.0f;
            const float value = unit(linearFromSrgb(straight) * scaleBias.scale[c] + scaleBias.bias[c]);
            pixels[i + c] = encoded[static_cast<std::size_t>(std::lround(value * steps))];
            pixels[i + c] = static_cast<std::uint8_t>(std::lround(pixels[i + c] * newAlpha));
        }
        pixels[i + 3] = static_cast<std::uint8_t>(std::lround(newAlpha * 255));
    }
}

// A URL and a string with the same text share a key. Contents of other kinds get an empty key,
// which index never accepts as a match.
std::string TextureStore::key(const ImportScene::MaterialContents& contents) {
    if (const auto* url = std::get_if<ImportScene::URL>(&contents)) return url->absoluteString;
    if (const auto* text = std::get_if<std::string>(&contents)) return *text;
    if (const auto* image = std::get_if<std::shared_ptr<const ImportScene::Image>>(&contents)) {
        return std::to_string(reinterpret_cast<std::uintptr_t>(image->get()));
    }
    return {};
}

std::pair<std::int64_t, std::int64_t> TextureStore::fittedSize(std::int64_t width, std::int64_t height,
                                                               std::int64_t maxDimension) {
    const double largest = static_cast<double>(std::max(width, height));
    // Capped at 1, so small images are not enlarged. At a maximum of 1,000, 4,000 x 2,000 becomes
    // 1,000 x 500, and 4,000 x 1 becomes 1,000 x 1 because a side that rounds to 0 is raised to 1.
    const double s = std::min(1.0, static_cast<double>(maxDimension) / largest);
    auto side = [&](std::int64_t value) {
        const double scaled = std::round(static_cast<double>(value) * s);
        return static_cast<std::int64_t>(std::clamp(scaled, 1.0, static_cast<double>(std::max<std::int64_t>(maxDimension, 1))));
    };
    return {side(width), side(height)};
}

std::int32_t TextureStore::index(const ImportScene::MaterialContents& contents, const ImportScene::TexelScaleBias& scaleBias) {
    const std::string bakedKey = scaleBiasKey(scaleBias);
    const std::string plainKey = key(contents);
    const std::string contentsKey = plainKey.empty() ? plainKey : plainKey + bakedKey;
    // Looked up before the limits, so a texture already made is still found once the store is full
    // or out of time.
    if (auto found = indices.find(contentsKey); found != indices.end() && !contentsKey.empty()) return found->second;
    if (static_cast<std::int64_t>(textures.size()) >= limits.maxTextures) return -1;
    if (limits.maxTextureDimension < 1) return -1;
    // Reading the file counts as decoding: one import may name many large ones.
    if (!decoding.hasTime()) return -1;
    // Lives until the method returns and so spans reading, drawing and baking.
    TextureDecoding timing(decoding);
    const auto [source, file, notOpened] = image(contents);
    // The same file under another name (or spelling) is the texture already made from it: decoded once.
    if (file) {
        // The pair is part of this key because one file baked in two ways gives two textures.
        // failedFiles holds the bare identity, as a failed read or draw does not depend on the
        // pair.
        if (auto found = fileIndices.find(*file + bakedKey); found != fileIndices.end()) {
            indices.emplace(contentsKey, found->second);
            return found->second;
        }
    }
    if (!source) {
        // A file is set only when it was opened and a read was attempted; one that could not be
        // opened goes to unopened instead and is tried again next time.
        if (file) failedFiles.insert(*file);
        if (notOpened && std::find(unopened.begin(), unopened.end(), *notOpened) == unopened.end())
            unopened.push_back(*notOpened);
        return -1;
    }
    const auto [width, height] = fittedSize(source->width(), source->height(), limits.maxTextureDimension);
    // width and height are at most maxTextureDimension; the product is checked before it is formed.
    if (width > INT64_MAX / 4 / height) return -1;
    const std::int64_t count = width * height * 4;
    // Compared with the room left rather than by adding first, so the sum cannot overflow.
    if (count > limits.maxTextureBytes - bytes) return -1;
    // Source sides are at most 65,535 (image objects' within their pixel bytes): no overflow.
    if (!decoding.takePixels(source->width() * source->height())) return -1;
    auto pixels = source->draw(width, height, decoding);
    if (!pixels || static_cast<std::int64_t>(pixels->size()) != count) {
        // A draw that stopped because time ran out says nothing about the file, so the file is
        // marked as failed only while time remains.
        if (file && decoding.hasTime()) failedFiles.insert(*file);
        return -1;
    }
    if (!scaleBias.isIdentity()) bake(*pixels, scaleBias);
    const auto index = static_cast<std::int32_t>(textures.size());
    textures.push_back({.width = width, .height = height, .pixels = std::move(*pixels)});
    bytes += count;
    indices.emplace(contentsKey, index);
    if (file) fileIndices.emplace(*file + bakedKey, index);
    if (const auto* object = std::get_if<std::shared_ptr<const ImportScene::Image>>(&contents)) keyedImages.push_back(*object);
    return index;
}

TextureStore::Source TextureStore::image(const ImportScene::MaterialContents& contents) const {
    if (const auto* object = std::get_if<std::shared_ptr<const ImportScene::Image>>(&contents)) {
        return {TextureImage::fromImage(*object), std::nullopt, std::nullopt};
    }
    if (const auto* url = std::get_if<ImportScene::URL>(&contents)) return thumbnail(url->absoluteString);
    if (const auto* text = std::get_if<std::string>(&contents)) {
        if (text->empty()) return {};
        if (TextureFiles::scheme(*text)) return thumbnail(*text);
        // A path: a relative one names a file beside the model.
        std::filesystem::path path(*text);
        if (path.is_relative()) {
            // Without a folder no file is read (and the throwing absolute() would end the import).
            std::error_code error;
            const auto folder = modelFolder.empty() ? std::filesystem::path() : std::filesystem::absolute(modelFolder, error);
            if (folder.empty() || error) return {};
            path = folder / path;
        }
        // Normalizing is purely textual: "tex/../wood.png" becomes "wood.png" in the model's
        // folder. Whether the result lies inside that folder is decided when thumbnail opens it.
        return thumbnail(TextureFiles::fileURLString(path.lexically_normal()));
    }
    return {};
}

TextureStore::Source TextureStore::thumbnail(const std::string& url) const {
    const auto parts = TextureFiles::parseFileURL(url);
    if (!parts) return {};
    const UniqueFd file = TextureFiles::openInside(modelFolder, parts->path);
    if (!file) {
        // Saved at once, since building the message may make calls that change errno.
        const int error = errno;
        return {nullptr, std::nullopt, parts->path + ": " + (error == EXDEV ? "outside the model's folder" : std::strerror(error))};
    }
    const std::string* offsetText = firstItem(*parts, "offset");
    const std::string* sizeText = firstItem(*parts, "size");
    const auto offset = offsetText ? decimal<std::uint64_t>(*offsetText) : std::nullopt;
    const auto size = sizeText ? decimal<std::int64_t>(*sizeText) : std::nullopt;
    // A range needs both items; if either is absent or not a number, the whole file is read.
    const bool isRange = offset && size;
    const std::uint64_t rangeOffset = offset.value_or(0);
    const std::int64_t rangeSize = size.value_or(0);
    if (isRange && (rangeSize < 1 || rangeSize > maxRangeSize)) return {};
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return {};
    // Taken from the open descriptor, so it describes the very file that is read, whatever its
    // name. A range is appended because one file can hold several images, each of which succeeds
    // or fails alone.
    std::string identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    if (isRange) identity += ":" + std::to_string(rangeOffset) + ":" + std::to_string(rangeSize);
    if (failedFiles.contains(identity)) return {};
    const auto bytes = isRange ? TextureFiles::readRange(file.get(), rangeOffset, rangeSize)
                               : TextureFiles::readAll(file.get(), maxFileSize);
    // The identity goes back without an image, which is how index learns which file to add to
    // failedFiles.
    if (!bytes) return {nullptr, identity, std::nullopt};
    return {TextureImage::decode(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))), identity, std::nullopt};
}

}  // namespace bw
