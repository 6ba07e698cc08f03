// Turns a model file into one node tree for the extractor: our own USD reader for the USD family, the
// asset road for OBJ, STL and PLY.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "modelpreview/import/ImportScene.h"
#include "modelpreview/import/ModelPreviewExtractor.h"
#include "platform/Expected.h"

namespace bw::ModelPreviewImporter {

// What an import noticed beside its result: why the file was refused, in its reader's words, what the
// model names outside itself that was not followed (sublayers, references, payloads), and what the
// extraction left out.
struct ImportNotes {
    std::string reason;
    std::vector<std::string> skipped;
    // Material libraries an OBJ names that are not beside it, each once: its materials are then plain.
    std::vector<std::string> missingLibraries;
    ModelPreviewExtractor::ExtractionNotes extraction;
    bool operator==(const ImportNotes&) const = default;
};

// A fresh root holding the model's top-level nodes, without cameras and lights; missing normals are
// generated on the asset road. The model must be a regular file of 1 to limits.maxFileSize bytes
// (failed, tooLarge), opened and read once; a file its reader refuses as damaged is failed, bytes that are
// no model of the format at all unsupportedFormat. What assimp would build, or has built, is held to the
// limits before any normal is generated (tooComplex). An allocation that fails ends the import as failed,
// never as an exception.
Expected<std::shared_ptr<ImportScene::Node>, ModelPreviewImportError> importScene(
    const std::filesystem::path& file, const ModelPreviewLimits& limits = ModelPreviewLimits::standard(),
    ImportNotes* notes = nullptr);

// importScene() and then the extractor, with textures read only from the model's folder.
Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits);
// The same, telling what was left out: the reader's reason for a refusal, the layers not followed and the
// textures that could not be opened.
Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits,
                                                                     ImportNotes& notes);
// The same, telling only the textures that could not be opened.
Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits,
                                                                     ModelPreviewExtractor::ExtractionNotes& notes);

}  // namespace bw::ModelPreviewImporter
