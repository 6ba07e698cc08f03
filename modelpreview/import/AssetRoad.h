// The asset road: OBJ, STL and PLY through assimp, keeping polygons as they are. assimp reads only the
// bytes handed to it (the model, and for OBJ its material libraries from beside the model), never the disk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/import/ImportScene.h"
#include "platform/Expected.h"

namespace bw::AssetRoad {

bool canImportFileExtension(const std::string& extension);

// The model's top-level objects (the scene root's children; the root itself and its transform are not
// kept). emptyModel when assimp reads nothing or the file's counts cannot be right.
Expected<std::vector<std::shared_ptr<ImportScene::Node>>, ModelPreviewImportError> topLevelObjects(
    const std::filesystem::path& file, const std::string& extension);

}  // namespace bw::AssetRoad
