/*
 * Checks the counts and bounding box worked out for a model by two routes: `of` sums the flat
 * meshes of a payload, `measure` walks a tree of viewer nodes and applies the transforms below the
 * measured one. Small helpers build the input for each route. Both routes answer nothing when no
 * vertex gives them a box, so the tests assert that a result exists before reading it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modelpreview/viewer/ModelPreviewStatistics.h"

namespace bw {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Positions are flat x, y, z runs and indices come in threes: nine floats and {0, 1, 2} make three
// vertices and one triangle.
ModelPreviewPayload::Mesh mesh(std::vector<float> positions, std::vector<std::uint32_t> indices) {
    ModelPreviewPayload::Mesh m;
    m.positions = std::move(positions);
    m.indices = std::move(indices);
    return m;
}

TEST(ModelPreviewStatistics, OfAPayloadSumsItsMeshesAndBoxesEveryVertex) {
    ModelPreviewPayload payload;
    payload.meshes.push_back(mesh({0, 0, 0, 2, 0, 0, 0, 4, 0}, {0, 1, 2}));
    payload.meshes.push_back(mesh({1, 1, 6, 1, 1, 1, 0, 0, 1, 1, 0, 1}, {0, 1, 2, 1, 2, 3}));
    auto statistics = ModelPreviewStatistics::of(payload);
    ASSERT_TRUE(statistics);
    // Two meshes, 3 + 4 vertices and 3/3 + 6/3 = 3 triangles, in the order the fields are
    // declared. The low corner comes from the first mesh, the high z of 6 from the second, so the
    // box must span both.
    EXPECT_EQ(*statistics, (ModelPreviewStatistics{2, 7, 3, {0, 0, 0}, {2, 4, 6}}));
    EXPECT_EQ(statistics->dimensions(), (Float3{2, 4, 6}));
    EXPECT_EQ(statistics->center(), (Float3{1, 2, 3}));
    // Half the box's diagonal: 2² + 4² + 6² = 56.
    EXPECT_FLOAT_EQ(statistics->radius(), std::sqrt(56.0f) / 2);
}

TEST(ModelPreviewStatistics, OfAPayloadWithoutVerticesIsNone) {
    ModelPreviewPayload payload;
    EXPECT_FALSE(ModelPreviewStatistics::of(payload));
    payload.meshes.push_back(mesh({}, {}));
    EXPECT_FALSE(ModelPreviewStatistics::of(payload));
}

TEST(ModelPreviewStatistics, NaNCoordinatesNeverBecomeBounds) {
    ModelPreviewPayload payload;
    // Each coordinate is judged by itself: x has only 3, y only 1, z both 2 and 5. The mesh has no
    // indices, so the box comes from the vertices and not from triangles.
    payload.meshes.push_back(mesh({nan, 1, 2, 3, nan, 5}, {}));
    auto statistics = ModelPreviewStatistics::of(payload);
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->boundsMin, (Float3{3, 1, 2}));
    EXPECT_EQ(statistics->boundsMax, (Float3{3, 1, 5}));
    // A component that only ever was NaN leaves the box unordered: none.
    payload.meshes = {mesh({nan, 1, 2}, {})};
    EXPECT_FALSE(ModelPreviewStatistics::of(payload));
}

std::shared_ptr<ViewerNode> nodeWith(std::vector<float> positions, ViewerGeometryElement element) {
    auto geometry = std::make_shared<ViewerGeometry>();
    geometry->positions = std::move(positions);
    geometry->elements.push_back(std::move(element));
    auto node = ViewerNode::make();
    node->geometry = geometry;
    return node;
}

TEST(ModelPreviewStatistics, MeasureCountsOnlyTrianglesAndBoxesInTheMeasuredNodesSpace) {
    auto root = ViewerNode::make();
    root->position = {100, 100, 100};  // the measured node's own transform does not count
    EXPECT_FALSE(ModelPreviewStatistics::measure(*root));

    auto lines = nodeWith({0, 0, 0, 1, 0, 0, 1, 1, 0}, {ViewerGeometryElement::Primitive::lines, {0, 1, 1, 2}});
    root->addChild(lines);
    auto onlyLines = ModelPreviewStatistics::measure(*root);
    ASSERT_TRUE(onlyLines);
    EXPECT_EQ(onlyLines->meshCount, 1);
    EXPECT_EQ(onlyLines->vertexCount, 3);
    // Four line indices are two segments and no triangle, yet their geometry still counts as a
    // mesh with vertices.
    EXPECT_EQ(onlyLines->triangleCount, 0);

    auto group = ViewerNode::make();
    group->position = {10, 0, 0};
    group->scale = {2, 2, 2};
    auto triangle = nodeWith({0, 0, 0, 1, 0, 0, 0, 1, 0}, {ViewerGeometryElement::Primitive::triangles, {0, 1, 2}});
    // Radians: the turn takes (1, 0) to (0, 1) and (0, 1) to (-1, 0), inexactly in floats, hence
    // the tolerances below.
    triangle->setEulerAngles({0, 0, float(M_PI / 2)});
    group->addChild(triangle);
    root->addChild(group);
    auto statistics = ModelPreviewStatistics::measure(*root);
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->meshCount, 2);
    EXPECT_EQ(statistics->vertexCount, 6);
    EXPECT_EQ(statistics->triangleCount, 1);
    // The triangle turned a quarter about z spans x -1..0, y 0..1, then doubled and moved by 10.
    EXPECT_NEAR(statistics->boundsMin.x, 0, 1e-5);
    // The triangle alone spans x 8..10; the low bound of 0 checked above comes from the lines.
    EXPECT_NEAR(statistics->boundsMax.x, 10, 1e-5);
    EXPECT_NEAR(statistics->boundsMin.y, 0, 1e-5);
    EXPECT_NEAR(statistics->boundsMax.y, 2, 1e-5);
    EXPECT_NEAR(statistics->boundsMax.z, 0, 1e-5);
}

}  // namespace
}  // namespace bw
