#include "modelpreview/import/UsdRoad.h"

#include "modelpreview/import/usd/UsdModel.h"

namespace bw::UsdRoad {

std::shared_ptr<ImportScene::Node> readScene(const std::filesystem::path& file) {
    auto scene = Usd::readModelFile(file);
    return scene ? std::move(*scene) : nullptr;
}

}  // namespace bw::UsdRoad
