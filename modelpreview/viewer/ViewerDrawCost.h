// What drawing a geometry costs a software renderer, counted before it is drawn: the fragments its
// triangles would shade. Overlap is counted in full, since depth testing does not spare a triangle drawn
// behind an earlier one from being rasterised and often not from being shaded.
#pragma once

#include "modelpreview/Matrix4.h"
#include "modelpreview/viewer/ViewerScene.h"

namespace bw::ViewerDrawCost {

// The pixels covered by the geometry's triangles in a width x height view, each triangle clipped to the
// near plane and the view's sides; back faces of single-sided materials, which are culled, count
// nothing. modelViewProjection takes the geometry's
// positions to clip space.
double shadedFragments(const ViewerGeometry& geometry, const Matrix4& modelViewProjection, int width, int height);

}  // namespace bw::ViewerDrawCost
