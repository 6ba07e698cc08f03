// STL, binary and text, read without assimp but accepting what its reader accepts: the same storage
// detection, the same facets with the file's own normals, the same refusals. A broken text facet (a stray
// "facet" line, a facet without its normal or three vertices, numbers that do not read, a file cut short)
// is left out and the complete ones are kept: assimp keeps them for some of these and refuses the file for
// the others. The result is the asset road's form, already joined: one geometry per solid whose corners
// equal bit for bit in position and normal are one vertex, numbered in first-use order, and one index per
// corner.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/import/AssetRoad.h"
#include "modelpreview/import/ImportScene.h"
#include "platform/Expected.h"

namespace bw::StlReader {

// A binary file has exactly 84 + 50 x its facet count bytes; any other file starting with "solid" (after
// spaces) is text.
bool isBinary(std::span<const std::uint8_t> bytes);

// The solids as top-level objects: a binary file has one, a text file one per solid (a solid without
// facets has no geometry). A solid whose facet normals are all zero has no normal source, so its normals
// are generated like those of any mesh without them. A text facet without its normal, its three vertices
// or readable numbers is left out. failed for a file that is neither form, a binary file without facets,
// text whose facets are all broken, or a solid name too long; tooComplex as soon as the facets or solids
// pass the limits.
Expected<std::vector<std::shared_ptr<ImportScene::Node>>, AssetRoad::Refusal> topLevelObjects(
    std::span<const std::uint8_t> bytes, const ModelPreviewLimits& limits);

}  // namespace bw::StlReader
