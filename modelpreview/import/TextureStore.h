// The textures of one extraction: each distinct diffuse image converted once into a premultiplied sRGB
// RGBA bitmap no larger than the limits allow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "modelpreview/import/ImportScene.h"
#include "modelpreview/import/TextureDecodeBudget.h"
#include "modelpreview/import/TextureImage.h"

namespace bw {

struct TextureStore {
    ModelPreviewLimits limits;
    std::vector<ModelPreviewPayload::Texture> textures;
    std::map<std::string, std::int32_t> indices;
    std::int64_t bytes = 0;
    // Image objects keyed by identity stay alive with the store, so no later object can take their address.
    std::vector<std::shared_ptr<const ImportScene::Image>> keyedImages;
    // Texture files are read only from inside this folder (the model's own); empty reads no file.
    std::filesystem::path modelFolder;
    // All decoding of one import shares it.
    TextureDecodeBudget decoding;
    // Files (by device, inode and byte range) that were read but gave no image: not read again, however
    // many materials name them or however their names are spelt.
    std::set<std::string> failedFiles;
    // Files (in failedFiles' terms) that gave a texture, so that every name of one file shares it.
    std::map<std::string, std::int32_t> fileIndices;
    // Texture files that could not be opened, each once, as "PATH: REASON": the import goes on without
    // them, and its caller can say why a texture is missing.
    std::vector<std::string> unopened;

    // A byte range inside a file holds at most this many bytes.
    static constexpr std::int64_t maxRangeSize = 67'108'864;
    // A whole texture file longer than this is not read.
    static constexpr std::int64_t maxFileSize = 268'435'456;

    // The texture index for a material property's contents, or -1. A texture that fails is not
    // remembered by its key, so the same contents are tried again at their next use; a file that was
    // read and failed is remembered in failedFiles. A scale and bias other than the identity are baked
    // into the texels: the same image with another pair is another texture.
    std::int32_t index(const ImportScene::MaterialContents& contents, const ImportScene::TexelScaleBias& scaleBias = {});

    // Applies scale and bias to premultiplied sRGB RGBA texels: colour in linear light, results clamped
    // to [0, 1].
    static void bake(std::vector<std::uint8_t>& pixels, const ImportScene::TexelScaleBias& scaleBias);

    // The de-duplication key: a URL's text, a string itself, an image object's identity.
    static std::string key(const ImportScene::MaterialContents& contents);

    // An image to draw, and for one read from a file that file's identity in failedFiles' terms (also
    // when it gave no image). A file already in failedFiles is not read.
    struct Source {
        std::unique_ptr<TextureImage> image;
        std::optional<std::string> file;
        std::optional<std::string> unopened;  // "PATH: REASON" when the file could not be opened
    };
    Source image(const ImportScene::MaterialContents& contents) const;
    // A PNG or JPEG read from a file URL, the whole file or the byte range that the URL's "offset" and
    // "size" query items name.
    Source thumbnail(const std::string& url) const;

    // The size a width x height image is drawn at: scaled to fit maxDimension, halves rounded away from
    // zero, each side at least 1.
    static std::pair<std::int64_t, std::int64_t> fittedSize(std::int64_t width, std::int64_t height,
                                                            std::int64_t maxDimension);
};

}  // namespace bw
