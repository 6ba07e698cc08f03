// Turns a model file into one node tree for the extractor: the USD road first for the USD family, the
// asset road for OBJ, STL and PLY and when the USD road cannot read a file.
#pragma once

#include <filesystem>
#include <memory>

#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "modelpreview/import/ImportScene.h"
#include "modelpreview/import/ModelPreviewExtractor.h"
#include "platform/Expected.h"

namespace bw::ModelPreviewImporter {

// A fresh root holding the model's top-level nodes, without cameras and lights; missing normals are
// generated on the asset road. The model must be a regular file of at most limits.maxFileSize bytes
// (failed, tooLarge); what assimp would build, or has built, is held to the limits before any normal is
// generated (tooComplex). An allocation that fails ends the import as failed, never as an exception.
Expected<std::shared_ptr<ImportScene::Node>, ModelPreviewImportError> importScene(
    const std::filesystem::path& file, const ModelPreviewLimits& limits = ModelPreviewLimits::standard());

// importScene() and then the extractor, with textures read only from the model's folder.
Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits);
// The same, telling what was left out (textures that could not be opened).
Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits,
                                                                     ModelPreviewExtractor::ExtractionNotes& notes);

}  // namespace bw::ModelPreviewImporter
