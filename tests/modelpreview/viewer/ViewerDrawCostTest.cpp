#include <gtest/gtest.h>

#include "modelpreview/viewer/ViewerDrawCost.h"

namespace bw {
namespace {

// One triangle given in clip space (the transform is the identity), in a 200 x 100 view.
double fragmentsOf(std::vector<float> positions, bool doubleSided = false) {
    ViewerGeometry geometry;
    geometry.positions = std::move(positions);
    geometry.elements.push_back({ViewerGeometryElement::Primitive::triangles, {0, 1, 2}});
    auto material = std::make_shared<ViewerMaterial>();
    material->isDoubleSided = doubleSided;
    geometry.materials.push_back(material);
    return ViewerDrawCost::shadedFragments(geometry, Matrix4::identity(), 200, 100);
}

TEST(ViewerDrawCost, CountsTheViewPixelsEachTriangleCovers) {
    struct Case {
        const char* name;
        std::vector<float> positions;
        bool doubleSided;
        double fragments;
    };
    const std::vector<Case> cases{
        {"half the view", {-1, -1, 0, 1, -1, 0, -1, 1, 0}, false, 10'000},
        {"its back face, culled", {-1, -1, 0, -1, 1, 0, 1, -1, 0}, false, 0},
        {"its back face, double-sided", {-1, -1, 0, -1, 1, 0, 1, -1, 0}, true, 10'000},
        {"a quarter of it off the right edge", {0, -1, 0, 2, -1, 0, 0, 1, 0}, false, 7'500},
        {"beyond the view", {2, 2, 0, 3, 2, 0, 2, 3, 0}, false, 0},
        // Huge on screen: counted no larger than the view.
        {"a thousand views wide", {-1000, -1000, 0, 1000, -1000, 0, -1000, 3000, 0}, false, 20'000},
        // The corner behind the near plane is cut off: half the view less an eighth of it.
        {"crossing the near plane", {-1, -1, -3, 1, -1, 1, -1, 1, 1}, false, 7'500},
        {"behind the near plane", {-1, -1, -2, 1, -1, -2, -1, 1, -2}, false, 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(fragmentsOf(c.positions, c.doubleSided), c.fragments, 1) << c.name;
}

TEST(ViewerDrawCost, OverlappingCopiesCountEveryTime) {
    ViewerGeometry geometry;
    geometry.positions = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
    ViewerGeometryElement element;
    for (int copy = 0; copy < 1000; ++copy) element.indices.insert(element.indices.end(), {0, 1, 2});
    geometry.elements.push_back(element);
    geometry.elements.push_back({ViewerGeometryElement::Primitive::lines, {0, 1}});
    EXPECT_NEAR(ViewerDrawCost::shadedFragments(geometry, Matrix4::identity(), 200, 100), 1000 * 10'000.0, 1000);
}

}  // namespace
}  // namespace bw
