// The asset road: OBJ and PLY through assimp, keeping polygons as they are, STL through our own reader.
// assimp reads only the bytes handed to it (the model, and for OBJ its material libraries from beside the
// model), never the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/import/ImportScene.h"
#include "platform/Expected.h"

namespace bw::AssetRoad {

bool canImportFileExtension(const std::string& extension);

// The model's top-level objects (the scene root's children; the root itself and its transform are not
// kept), from the model's bytes and, for OBJ, material libraries read from inside its folder.
// tooLarge for no bytes at all, as the size rule answers an empty file; emptyModel when assimp reads
// nothing or the file's counts cannot be right; tooComplex when the faces, corners or materials that
// assimp would build, or has built, are over the limits.
// Why a file was refused: the error, and the reader's own words for it.
struct Refusal {
    ModelPreviewImportError error = ModelPreviewImportError::failed;
    std::string reason;
    bool operator==(const Refusal&) const = default;
};

// missingLibraries, when given, gets each material library an OBJ names that is not beside it.
Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> topLevelObjects(
    HugePageVector<std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries = nullptr);
// The same from bytes held elsewhere, which are copied.
Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> topLevelObjects(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries = nullptr);

// The same through assimp for every extension, STL included: the reference our STL reader is held to.
Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> assimpTopLevelObjects(
    HugePageVector<std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries = nullptr);
Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> assimpTopLevelObjects(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries = nullptr);

}  // namespace bw::AssetRoad
