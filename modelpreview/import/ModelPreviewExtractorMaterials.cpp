/*
 * Converts one scene material into its payload form, with makeMaterial as the entry point. The
 * kind of value held in diffuse decides between a plain colour, a grey and a texture; the
 * remaining properties are reduced to numbers in 0 to 1. The texture store passed in is the only
 * shared state, and the material keeps just an index from it.
 */
#include <algorithm>
#include <cmath>
#include <string_view>

#include "modelpreview/import/ModelPreviewExtractor.h"

namespace bw::ModelPreviewExtractor {

namespace {

// A value that is not finite becomes 1, meaning full colour or opaque, whereas scalar falls back
// to its default.
float clamped(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 1.0f; }

ModelPreviewPayload::Lighting lighting(std::string_view name) {
    namespace Names = ImportScene::LightingModel;
    using Lighting = ModelPreviewPayload::Lighting;
    if (name == Names::physicallyBased) return Lighting::physicallyBased;
    if (name == Names::lambert) return Lighting::lambert;
    if (name == Names::phong) return Lighting::phong;
    if (name == Names::constant) return Lighting::constant;
    // Also the result for any name not listed above.
    return Lighting::blinn;
}

ModelPreviewPayload::Wrap wrap(ImportScene::TextureWrap mode) {
    using Wrap = ModelPreviewPayload::Wrap;
    switch (mode) {
    case ImportScene::TextureWrap::clamp: return Wrap::clamp;
    case ImportScene::TextureWrap::mirror: return Wrap::mirror;
    case ImportScene::TextureWrap::black: return Wrap::black;
    case ImportScene::TextureWrap::repeat: break;
    }
    return Wrap::repeat;
}

}  // namespace

std::optional<std::array<float, 4>> srgbColor(const ImportScene::MaterialContents& contents) {
    const auto* color = std::get_if<ImportScene::Color>(&contents);
    if (!color) return std::nullopt;
    return std::array<float, 4>{color->red, color->green, color->blue, color->alpha};
}

float scalar(const ImportScene::MaterialContents& contents, float defaultValue) {
    float value;
    if (const auto* number = std::get_if<double>(&contents)) value = static_cast<float>(*number);
    else if (const auto* flag = std::get_if<bool>(&contents)) value = *flag ? 1.0f : 0.0f;
    else if (const auto color = srgbColor(contents)) value = (*color)[0];
    else return defaultValue;
    return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : defaultValue;
}

ModelPreviewPayload::Material makeMaterial(const ImportScene::Material& material, TextureStore& textures) {
    ModelPreviewPayload::Material out;
    out.lighting = lighting(material.lightingModelName);
    std::array<float, 4> color{1, 1, 1, 1};
    const auto& diffuse = material.diffuse;
    if (std::holds_alternative<std::monostate>(diffuse)) {
        // white, no texture
    } else if (const auto converted = srgbColor(diffuse)) {
        color = *converted;
    } else if (const auto* number = std::get_if<double>(&diffuse)) {
        const float grey = clamped(static_cast<float>(*number));
        color = {grey, grey, grey, 1};
    } else {
        // An image, a path or URL of one, or a Boolean (which holds no image).
        out.texture = textures.index(diffuse, material.diffuseScaleBias);
        // A negative index means no texture was obtained; the material then stays white and keeps
        // its default wrap modes.
        if (out.texture >= 0) {
            out.wrapS = wrap(material.wrapS);
            out.wrapT = wrap(material.wrapT);
        }
    }
    for (int c = 0; c < 3; ++c) out.color[c] = clamped(color[c]);
    // Transparency works as an opacity factor here: 0.5 with a colour alpha of 0.5 gives 0.25, and
    // 1 leaves the alpha as it is.
    out.color[3] = clamped(static_cast<float>(material.transparency) * color[3]);
    out.metalness = scalar(material.metalness, 0.0f);
    out.roughness = scalar(material.roughness, 0.5f);
    out.isDoubleSided = material.isDoubleSided;
    return out;
}

}  // namespace bw::ModelPreviewExtractor
