// The USD road: the USD family read by our own reader. Until it lands, every file is one it cannot read,
// and the importer goes on to the asset road.
#pragma once

#include <filesystem>
#include <memory>

#include "modelpreview/import/ImportScene.h"

namespace bw::UsdRoad {

// The scene's root node, or null when the file cannot be read this way.
std::shared_ptr<ImportScene::Node> readScene(const std::filesystem::path& file);

}  // namespace bw::UsdRoad
