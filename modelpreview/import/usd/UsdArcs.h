// The composition arcs that stay inside the one layer: inherits, variant selections (each set's selection,
// else its first variant) and references or payloads to prims of the same layer. Applied before the
// composer runs, they give a layer in which every prim reachable from the roots holds what its arcs bring,
// strongest opinion first (its own, then inherited, then the selected variants', then referenced ones).
// Arcs to other layers are never followed.
#pragma once

#include <string>

#include "modelpreview/import/usd/UsdLayer.h"
#include "platform/Expected.h"

namespace bw::Usd {

// Composed prims, and the values copied into them, are capped: an arc graph that multiplies a layer past
// these is refused rather than built.
inline constexpr std::size_t maxComposedPrims = std::size_t{1} << 18;
inline constexpr std::uint64_t maxComposedElements = std::uint64_t{1} << 26;
// Arcs followed from one prim, through each other, at most this deep.
inline constexpr int maxArcDepth = 16;

// Whether any prim of the layer has an arc; a layer without one is composed as it stands.
bool hasArcs(const Layer& layer);

Expected<Layer, std::string> applyArcs(const Layer& layer);

}  // namespace bw::Usd
