// The USD road: the USD family (usdz, usdc, usda) read by our own reader in usd/. A file it cannot read
// sends the importer on to the asset road.
#pragma once

#include <filesystem>
#include <memory>

#include "modelpreview/import/ImportScene.h"

namespace bw::UsdRoad {

// The scene's root node, or null when the file cannot be read this way.
std::shared_ptr<ImportScene::Node> readScene(const std::filesystem::path& file);

}  // namespace bw::UsdRoad
