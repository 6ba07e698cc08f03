// Turns an imported node tree into a payload: flat triangle meshes in the root's space with optional
// normals and texture coordinates, their materials and textures, under the limits.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "modelpreview/import/ImportScene.h"
#include "modelpreview/import/TextureStore.h"
#include "platform/Expected.h"

namespace bw::ModelPreviewExtractor {

// What an extraction left out without failing, for its caller to show.
struct ExtractionNotes {
    std::vector<std::string> unopenedTextures;  // "PATH: REASON"
    bool operator==(const ExtractionNotes&) const = default;
};

// modelFolder is the folder of the model file; texture files are read only from inside it.
Expected<ModelPreviewPayload, ModelPreviewImportError> extract(const ImportScene::Node& root,
                                                               const ModelPreviewLimits& limits,
                                                               const std::filesystem::path& modelFolder = {},
                                                               ExtractionNotes* notes = nullptr);

ModelPreviewPayload::Material makeMaterial(const ImportScene::Material& material, TextureStore& textures);
// Red, green, blue, alpha when the contents are a colour.
std::optional<std::array<float, 4>> srgbColor(const ImportScene::MaterialContents& contents);
// One value in 0 to 1, or defaultValue for contents that give none or a value that is not finite.
float scalar(const ImportScene::MaterialContents& contents, float defaultValue);

}  // namespace bw::ModelPreviewExtractor
