// Normals for a geometry that has none, with a crease threshold: at each position, a face's corner is
// smoothed with every other face at that position whose unit face normal has a dot product of at least
// the threshold with its own (0.6: faces less than about 53.13 degrees apart); sharper edges stay creased.
#pragma once

#include <cstdint>

#include "modelpreview/import/ImportScene.h"

namespace bw::NormalGeneration {

inline constexpr float creaseThreshold = 0.6f;
// Above this many faces at one position each face keeps its own normal there, which bounds the work to
// a constant per corner.
inline constexpr std::int64_t maxSmoothedFaces = 1024;

// Adds a normal source, with one normal per position and smoothing group, when the geometry has no normal
// source: in the positions' own channel when each position has one normal, else in one more index channel.
// Handled: packed 32-bit float positions, and triangle and polygon elements of 32-bit indices whose channels
// (the positions' and, say, a texture coordinate's own) are in blocks, the same channels in every element;
// anything else is left unchanged.
void addMissingNormals(ImportScene::Geometry& geometry, float threshold = creaseThreshold);

}  // namespace bw::NormalGeneration
