#include "modelpreview/import/UsdRoad.h"

namespace bw::UsdRoad {

std::shared_ptr<ImportScene::Node> readScene(const std::filesystem::path&) { return nullptr; }

}  // namespace bw::UsdRoad
