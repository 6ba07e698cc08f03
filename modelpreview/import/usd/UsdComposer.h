// Composes one layer into the import scene graph: the def prims that are active, their transforms
// (xform ops in order, with the reset stack), the stage's up axis and units, meshes with their primvars
// and subsets, and UsdPreviewSurface materials. Nothing outside the layer is ever opened.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "modelpreview/import/ImportScene.h"
#include "modelpreview/import/usd/UsdLayer.h"
#include "platform/Expected.h"

namespace bw::Usd {

// What a texture's asset path becomes in a material: a URL or path the texture store reads, or nothing
// when the path leaves the package or the model's folder.
using TextureResolver = std::function<ImportScene::MaterialContents(const std::string& assetPath)>;

// Colours authored in a layer are linear; the graph's colours are sRGB-encoded.
float srgbFromLinear(double linear);

Expected<std::shared_ptr<ImportScene::Node>, std::string> compose(const Layer& layer, const TextureResolver& textures);

}  // namespace bw::Usd
