/*
 * Checks how ModelPreviewExtractor turns a scene tree into a flat payload of meshes and materials,
 * or into a single error. Each test builds a small scene with the helpers from SceneBuilders.h,
 * runs extract() or makeMaterial() on it, and compares the output arrays. Broken parts of a scene
 * are mostly skipped, and a scene with nothing left is an emptyModel; exceeded totals and
 * positions that are not finite end the whole extraction. The exact numbers also pin the order in
 * which nodes, corners and materials are numbered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modelpreview/import/ModelPreviewExtractor.h"
#include "tests/modelpreview/import/SceneBuilders.h"

namespace bw::test {
namespace {
using Error = ModelPreviewImportError;
// Single precision for positions and colour components; the infinity is a double because plain
// material numbers are doubles.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Most tests run under the standard limits; the limit tests pass a reduced copy so that a few
// triangles are enough.
Expected<ModelPreviewPayload, Error> extractFrom(const Node& root,
                                                 const ModelPreviewLimits& limits = ModelPreviewLimits::standard()) {
    return ModelPreviewExtractor::extract(root, limits);
}

// Triangles as the position numbers of their corners (positions built by numberedPositions).
std::vector<std::array<int, 3>> trianglesByPosition(const ModelPreviewPayload::Mesh& mesh) {
    std::vector<std::array<int, 3>> out;
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        std::array<int, 3> triangle;
        // Output vertices are renumbered, so the indices alone don't tell which source position
        // they mean. The x coordinate, at index * 3, still carries the source number: a fan over
        // positions 2, 3, 4 has indices 0, 1, 2 but reads back as {2, 3, 4}.
        for (int k = 0; k < 3; ++k) triangle[k] = static_cast<int>(mesh.positions[mesh.indices[i + k] * 3]);
        out.push_back(triangle);
    }
    return out;
}

// The flag sits on the group while the leaf below it is visible, so a check on the geometry's own
// node would not be enough. The root gets no exception.
TEST(Extractor, HiddenNodesDropTheirWholeSubtree) {
    auto hidden = group({node(oneTriangle())});
    hidden->isHidden = true;
    EXPECT_EQ(extractFrom(*group({hidden})).error(), Error::emptyModel);

    auto payload = extractFrom(*group({hidden, node(oneTriangle())}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes.size(), 1u);

    auto hiddenRoot = group({node(oneTriangle())});
    hiddenRoot->isHidden = true;
    EXPECT_EQ(extractFrom(*hiddenRoot).error(), Error::emptyModel);
}

TEST(Extractor, PositionsAreInTheRootsSpaceWithoutTheRootsOwnTransform) {
    auto leaf = node(oneTriangle(), Matrix4::scale(2, 2, 2));
    auto middle = group({leaf}, Matrix4::translation(10, 0, 0));
    auto root = group({middle}, Matrix4::translation(0, 100, 0));
    auto payload = extractFrom(*root);
    ASSERT_TRUE(payload);
    // Transforms apply from the leaf upwards: the corner at x = 1 is scaled to 2 and then moved to
    // 12. The root's shift of 100 in y must not appear.
    EXPECT_EQ(payload->meshes[0].positions, (std::vector<float>{10, 0, 0, 12, 0, 0, 10, 2, 0}));
    EXPECT_EQ(payload->meshes[0].indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(Extractor, WalksDepthFirstWithChildrenInOrder) {
    // The triangle's first corner is at the origin, so the x of a mesh's first position names the
    // node it came from.
    auto at = [](float x) { return node(oneTriangle(), Matrix4::translation(x, 0, 0)); };
    auto first = at(1);
    first->children = {at(10), at(20)};
    auto payload = extractFrom(*group({first, at(2)}));
    ASSERT_TRUE(payload);
    std::vector<float> order;
    for (const auto& mesh : payload->meshes) order.push_back(mesh.positions[0]);
    // A node's own geometry comes before its children, and those before the next sibling: 1, then
    // 1 + 10 and 1 + 20, then 2.
    EXPECT_EQ(order, (std::vector<float>{1, 11, 21, 2}));
}

TEST(Extractor, MirroringTransformReversesWindingAndNormalsFollowTheInverseTranspose) {
    auto shape = geometry({positions({0, 0, 0, 1, 0, 0, 0, 1, 0}), normals({1, 0, 0, 1, 0, 0, 0, 0, 1})},
                          {triangles({0, 1, 2})});
    // The scale has a negative determinant (-1 * 1 * 4), which turns triangles inside out unless
    // two corners are swapped.
    auto payload = extractFrom(*group({node(shape, Matrix4::scale(-1, 1, 4))}));
    ASSERT_TRUE(payload);
    const auto& mesh = payload->meshes[0];
    // Corners taken first, third, second: positions 0, 2, 1 get output indices 0, 1, 2.
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(mesh.positions, (std::vector<float>{0, 0, 0, 0, 1, 0, -1, 0, 0}));
    // In output order these belong to source corners 0, 2, 1. The inverse transpose maps {1, 0, 0}
    // to {-1, 0, 0}, and {0, 0, 1} to {0, 0, 0.25}, which has to be normalised back to length 1.
    EXPECT_EQ(mesh.normals, (std::vector<float>{-1, 0, 0, 0, 0, 1, -1, 0, 0}));
}

// The scale of 0 in x has no inverse, so a normal along x is left without a direction and {0, 1,
// 0} takes its place. The triangle stays although two of its corners now coincide: repeated
// corners are judged by index, not by place.
TEST(Extractor, NormalCollapsedByTheTransformBecomesUp) {
    auto shape = geometry({positions({0, 0, 0, 1, 0, 0, 0, 1, 0}), normals({1, 0, 0, 1, 0, 0, 1, 0, 0})},
                          {triangles({0, 1, 2})});
    auto payload = extractFrom(*group({node(shape, Matrix4::scale(0, 1, 1))}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes[0].normals, (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 1, 0}));
}

// A cube: 8 corners, 6 faces of 2 triangles each.
const std::vector<float> cubePositions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
// The order of the faces must match the list of normals in the next test (-z, +z, -y, +y, +x, -x),
// because the face number serves as the normal's index.
const std::vector<std::vector<std::uint64_t>> cubeFaces{{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                                        {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};

TEST(Extractor, CubeWithNormalsInTheirOwnChannelHas24VerticesAndWithSharedNormals8) {
    // Channel 0: positions, channel 1: the face's normal, one block per channel.
    std::vector<std::uint64_t> positionBlock, normalBlock;
    for (std::uint64_t f = 0; f < 6; ++f) {
        const auto& q = cubeFaces[f];
        // Splits the quad into two triangles along the diagonal from its first to its third
        // corner, giving 36 corners for the cube.
        for (std::uint64_t corner : {q[0], q[1], q[2], q[0], q[2], q[3]}) {
            positionBlock.push_back(corner);
            normalBlock.push_back(f);
        }
    }
    std::vector<std::uint64_t> values = positionBlock;
    // Without interleaving, all 36 position indices come first and the 36 normal indices follow.
    values.insert(values.end(), normalBlock.begin(), normalBlock.end());
    auto faceted = geometry({positions(cubePositions), normals({0, 0, -1, 0, 0, 1, 0, -1, 0, 0, 1, 0, 1, 0, 0, -1, 0, 0})},
                            {element(PrimitiveType::triangles, 12, values, 2, 2)});
    // One entry per source: positions use channel 0, normals channel 1.
    faceted->sourceChannels = {0, 1};
    auto payload = extractFrom(*group({node(faceted)}));
    ASSERT_TRUE(payload);
    // A vertex is a distinct combination of indices. Each of the 8 corners meets three faces with
    // three normals, so 8 * 3 = 24.
    EXPECT_EQ(payload->meshes[0].vertexCount(), 24);
    EXPECT_EQ(payload->meshes[0].triangleCount(), 12);
    EXPECT_EQ(payload->meshes[0].normals.size(), 24u * 3);

    std::vector<float> smooth;
    // The vector from the cube's centre to the corner: one normal per position, so both can share
    // a channel and the 8 corners stay 8 vertices.
    for (std::size_t i = 0; i < cubePositions.size(); ++i) smooth.push_back(cubePositions[i] - 0.5f);
    auto shared = geometry({positions(cubePositions), normals(smooth)}, {element(PrimitiveType::triangles, 12, positionBlock, 1)});
    payload = extractFrom(*group({node(shared)}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes[0].vertexCount(), 8);
    EXPECT_EQ(payload->meshes[0].normals.size(), 8u * 3);
}

TEST(Extractor, InterleavedAndBlockChannelsGiveTheSameMesh) {
    auto build = [](bool interleaved) {
        // The same six corners twice, as pairs of position and normal: (0,1) (1,0) (2,1) (2,1)
        // (3,1) (0,0). The second form lists the six positions first and then the six normals.
        const std::vector<std::uint64_t> values =
            interleaved ? std::vector<std::uint64_t>{0, 1, 1, 0, 2, 1, 2, 1, 3, 1, 0, 0}
                        : std::vector<std::uint64_t>{0, 1, 2, 2, 3, 0, 1, 0, 1, 1, 1, 0};
        auto shape = geometry({numberedPositions(4), normals({0, 0, 1, 0, 1, 0})},
                              {element(PrimitiveType::triangles, 2, values, 4, 2, interleaved)});
        shape->sourceChannels = {0, 1};
        return extractFrom(*group({node(shape)}));
    };
    auto interleaved = build(true);
    auto blocks = build(false);
    ASSERT_TRUE(interleaved);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(interleaved->meshes, blocks->meshes);
    EXPECT_EQ(trianglesByPosition(blocks->meshes[0]), (std::vector<std::array<int, 3>>{{0, 1, 2}, {2, 3, 0}}));
    // Position 0 comes with two normals (two vertices); position 2 with one normal twice (one vertex).
    EXPECT_EQ(blocks->meshes[0].vertexCount(), 5);
    // Vertices are numbered in the order their corners first appear, the second one at position 0 last.
    EXPECT_EQ(blocks->meshes[0].indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 4}));
}

struct TriangulationCase {
    const char* name;
    PrimitiveType type;
    // The number of primitives, not of values. For polygons the values start with this many corner
    // counts, followed by the corners themselves.
    std::int64_t primitives;
    std::vector<std::uint64_t> values;
    std::vector<std::array<int, 3>> expected;  // empty: no mesh
};

TEST(Extractor, TriangulatesStripsAndPolygonsAndIgnoresLinesAndPoints) {
    // A strip of n triangles needs n + 2 values, and every second triangle swaps its first two
    // corners to keep facing the same way: {2, 1, 3} instead of {1, 2, 3}. A polygon becomes a fan
    // around its first corner, n - 2 triangles for n corners. A 2-gon yields none but still uses
    // up its two values; otherwise the next polygon would start too early. An element with too few
    // values is ignored as a whole, while a bad triangle is dropped alone.
    const std::vector<TriangulationCase> cases{
        {"triangles", PrimitiveType::triangles, 2, {0, 1, 2, 3, 4, 5}, {{0, 1, 2}, {3, 4, 5}}},
        {"trailing values are ignored", PrimitiveType::triangles, 1, {0, 1, 2, 3, 4}, {{0, 1, 2}}},
        {"strip of 4", PrimitiveType::triangleStrip, 4, {0, 1, 2, 3, 4, 5}, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {4, 3, 5}}},
        {"pentagon", PrimitiveType::polygon, 1, {5, 0, 1, 2, 3, 4}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {"2-gon takes its vertices", PrimitiveType::polygon, 2, {2, 3, 0, 1, 2, 3, 4}, {{2, 3, 4}}},
        {"only a 2-gon", PrimitiveType::polygon, 1, {2, 0, 1}, {}},
        {"polygon counts past the values", PrimitiveType::polygon, 1, {6, 0, 1, 2, 3, 4}, {}},
        {"strip too short", PrimitiveType::triangleStrip, 4, {0, 1, 2, 3, 4}, {}},
        {"too few triangle values", PrimitiveType::triangles, 2, {0, 1, 2, 3, 4}, {}},
        {"lines", PrimitiveType::line, 2, {0, 1, 2, 3}, {}},
        {"points", PrimitiveType::point, 3, {0, 1, 2}, {}},
        {"repeated position dropped", PrimitiveType::triangles, 2, {5, 5, 7, 0, 1, 2}, {{0, 1, 2}}},
        {"every triangle dropped", PrimitiveType::triangles, 1, {5, 5, 7}, {}},
        {"out-of-range position dropped", PrimitiveType::triangles, 2, {0, 1, 9, 1, 2, 3}, {{1, 2, 3}}},
        {"primitive count 0", PrimitiveType::triangles, 0, {0, 1, 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight positions, numbered 0 to 7, so the 9 in the table is out of range.
        auto payload = extractFrom(*group({node(geometry({numberedPositions(8)}, {element(c.type, c.primitives, c.values)}))}));
        // The scene has only this one element, so ignoring it leaves an empty model.
        if (c.expected.empty()) {
            EXPECT_EQ(payload.error(), Error::emptyModel);
            continue;
        }
        ASSERT_TRUE(payload);
        EXPECT_EQ(trianglesByPosition(payload->meshes[0]), c.expected);
    }
}

TEST(Extractor, IgnoresElementsWithUnusableIndexLayouts) {
    struct Case {
        const char* name;
        GeometryElement element;
        // The channel of each source, in the order of the sources. Left empty, the sources share
        // the vertex channel.
        std::vector<std::int64_t> channels;  // source channels
    };
    // 17 channels for three corners need 51 values, so the channel count alone is at fault in that
    // row. The last row looks for positions in channel 1 of an element that has only channel 0.
    const std::vector<Case> cases{
        {"8-byte indices", element(PrimitiveType::triangles, 1, {0, 1, 2}, 8), {}},
        {"3-byte indices", element(PrimitiveType::triangles, 1, {0, 1, 2}, 3), {}},
        {"17 channels", element(PrimitiveType::triangles, 1, std::vector<std::uint64_t>(51, 1), 4, 17, true), {}},
        {"vertex channel beyond the element's channels", element(PrimitiveType::triangles, 1, {0, 1, 2}), {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shape = geometry({numberedPositions(3)}, {c.element});
        shape->sourceChannels = c.channels;
        EXPECT_EQ(extractFrom(*group({node(shape)})).error(), Error::emptyModel);
    }
    // 16 channels are fine.
    std::vector<std::uint64_t> values(48, 0);
    // Interleaved with 16 channels, corner k starts at value 16 * k; channel 0 thus reads 0, 1, 2
    // and the rest stays 0.
    values[0] = 0, values[16] = 1, values[32] = 2;
    EXPECT_TRUE(extractFrom(*group({node(geometry({numberedPositions(3)}, {element(PrimitiveType::triangles, 1, values, 4, 16, true)}))})));
}

TEST(Extractor, SourcesThatDoNotFitAreNotUsed) {
    // Normals of the wrong count in the vertex channel: the mesh has none.
    auto shape = geometry({numberedPositions(3), normals({0, 0, 1, 0, 0, 1})}, {triangles({0, 1, 2})});
    auto payload = extractFrom(*group({node(shape)}));
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->meshes[0].normals.empty());

    // Corner mode: an out-of-range texture coordinate index stops texture coordinates, normals stay.
    std::vector<std::uint64_t> values{0, 0, 0, 1, 0, 1, 2, 0, 5};  // position, normal, texcoord per corner
    shape = geometry({numberedPositions(3), normals({0, 0, 1}), texcoords({0.5f, 0.5f, 1, 1})},
                     {element(PrimitiveType::triangles, 1, values, 4, 3, true)});
    shape->sourceChannels = {0, 1, 2};
    payload = extractFrom(*group({node(shape)}));
    ASSERT_TRUE(payload);
    // The third corner asks for texture coordinate 5 of 2. The array becomes empty, not partly
    // filled, so a reader finds either a value for every vertex or none.
    EXPECT_TRUE(payload->meshes[0].texcoords.empty());
    EXPECT_EQ(payload->meshes[0].normals.size(), 9u);

    // The same with an out-of-range normal index.
    values = {0, 0, 0, 1, 3, 1, 2, 0, 1};
    shape = geometry({numberedPositions(3), normals({0, 0, 1}), texcoords({0.5f, 0.5f, 1, 1})},
                     {element(PrimitiveType::triangles, 1, values, 4, 3, true)});
    shape->sourceChannels = {0, 1, 2};
    payload = extractFrom(*group({node(shape)}));
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->meshes[0].normals.empty());
    // The corners use entries 0, 1, 1, so the second pair appears twice. Dropping the normals must
    // not disturb this array.
    EXPECT_EQ(payload->meshes[0].texcoords, (std::vector<float>{0.5f, 0.5f, 1, 1, 1, 1}));
}

// The filler differs from zero, so a reader that ignored the offset would pick up visibly wrong
// numbers.
std::vector<std::uint8_t> withOffset(std::vector<std::uint8_t> bytes, std::size_t offset) {
    bytes.insert(bytes.begin(), offset, 0xee);
    return bytes;
}

TEST(Extractor, ReadsHalfSingleAndDoubleComponentsWithStrideAndOffset) {
    // Half precision: 1, -2, the smallest and the largest subnormal, 0.5, 65504.
    GeometrySource half;
    half.bytesPerComponent = 2;
    half.vectorCount = 3;
    // indexBytes serves here to write raw 16-bit patterns. The stride keeps its default, and the
    // vectors are still read back to back, 6 bytes each.
    half.data = indexBytes({0x3c00, 0xc000, 0x0001, 0x03ff, 0x3800, 0x7bff, 0, 0, 0x3c00}, 2);
    auto payload = extractFrom(*group({node(geometry({half}, {triangles({0, 1, 2})}))}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes[0].positions,
              (std::vector<float>{1, -2, std::ldexp(1.0f, -24), 1023 * std::ldexp(1.0f, -24), 0.5f, 65504, 0, 0, 1}));

    // Doubles, 4 components a vector with the first 3 read, 8 bytes of padding between vectors.
    GeometrySource wide;
    wide.bytesPerComponent = 8;
    wide.componentsPerVector = 4;
    // Four doubles take 32 bytes and the padding 8 more. Vector 2 thus starts at byte 16 + 2 * 40
    // = 96.
    wide.dataStride = 40;
    wide.dataOffset = 16;
    wide.vectorCount = 3;
    std::vector<double> values;
    // 99 is the unread fourth component and -1 the padding; neither may turn up in the positions.
    for (int v = 0; v < 3; ++v) values.insert(values.end(), {v + 0.25, 1.0, 2.0, 99.0, -1.0});
    wide.data = withOffset(bytesOf(values), 16);
    payload = extractFrom(*group({node(geometry({wide}, {triangles({0, 1, 2})}))}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes[0].positions, (std::vector<float>{0.25f, 1, 2, 1.25f, 1, 2, 2.25f, 1, 2}));
}

// The positions are the only source, so refusing it leaves no mesh and the result is emptyModel,
// not failed.
TEST(Extractor, RefusesSourceLayoutsThatOverflowOrOverrun) {
    struct Case {
        const char* name;
        std::int64_t stride, offset, count, components, bytesPerComponent;
        bool isFloat;
    };
    // Chosen so that the plain 64-bit sum or product doesn't fit: huge / 2 * 3 and huge - 8 + 36
    // both exceed the largest value. The range check has to hold without computing them that way.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // The valid layout is three vectors of 12 bytes, 36 in all, so a count of 4 would need 48. The
    // negative stride would visit bytes 24, 12 and 0, all inside the data, and is refused
    // nevertheless.
    const std::vector<Case> cases{
        {"count past the data", 12, 0, 4, 3, 4, true},
        {"stride times count overflows", huge / 2, 0, 3, 3, 4, true},
        {"offset plus span overflows", 12, huge - 8, 3, 3, 4, true},
        {"negative offset", 12, -12, 3, 3, 4, true},
        {"negative stride", -12, 24, 3, 3, 4, true},
        {"stride shorter than the components", 8, 0, 3, 3, 4, true},
        {"two components", 12, 0, 3, 2, 4, true},
        {"integer components", 12, 0, 3, 3, 4, false},
        {"3-byte components", 12, 0, 3, 3, 3, true},
        {"no vectors", 12, 0, 0, 3, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GeometrySource source = numberedPositions(3);
        source.dataStride = c.stride;
        source.dataOffset = c.offset;
        source.vectorCount = c.count;
        source.componentsPerVector = c.components;
        source.bytesPerComponent = c.bytesPerComponent;
        source.usesFloatComponents = c.isFloat;
        EXPECT_EQ(extractFrom(*group({node(geometry({source}, {triangles({0, 1, 2})}))})).error(), Error::emptyModel);
    }
}

TEST(Extractor, MaterialsGoByElementNumberModuloTheirCount) {
    auto first = std::make_shared<Material>();
    auto second = std::make_shared<Material>();
    // Red, to tell the second material from the default one in the payload.
    second->diffuse = Color{1, 0, 0, 1};
    // Element 1 is skipped (lines) but still counts.
    auto shape = geometry({numberedPositions(3)},
                          {triangles({0, 1, 2}), element(PrimitiveType::line, 1, {0, 1}), triangles({0, 1, 2}),
                           triangles({0, 1, 2})},
                          {first, second});
    // The second node has no materials and has to come out as -1.
    auto payload = extractFrom(*group({node(shape), node(oneTriangle())}));
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->meshes.size(), 4u);
    EXPECT_EQ(payload->meshes[0].material, 0);
    EXPECT_EQ(payload->meshes[1].material, 0);  // element 2
    // The index is 3 % 2 = 1. Counting only the elements that gave a mesh would make this number 2
    // and choose the first material.
    EXPECT_EQ(payload->meshes[2].material, 1);  // element 3: the second material
    EXPECT_EQ(payload->meshes[3].material, -1);
    EXPECT_EQ(payload->materials.size(), 2u);
    EXPECT_EQ(payload->materials[1].color, (std::array<float, 4>{1, 0, 0, 1}));
}

TEST(Extractor, LimitsEndTheExtraction) {
    auto many = [](int count) {
        std::vector<std::shared_ptr<Node>> nodes;
        auto shape = oneTriangle();
        // All nodes share one geometry object, yet each of them gives a mesh and counts against
        // the limits.
        for (int i = 0; i < count; ++i) nodes.push_back(node(shape));
        return group(nodes);
    };
    EXPECT_TRUE(extractFrom(*many(4096)));
    EXPECT_EQ(extractFrom(*many(4097)).error(), Error::tooComplex);

    // A primitive count above the triangle limit is refused before any index is read.
    auto huge = geometry({numberedPositions(3)}, {element(PrimitiveType::triangles, 2'000'001, {0, 1, 2})});
    EXPECT_EQ(extractFrom(*group({node(huge)})).error(), Error::tooComplex);
    auto strip = geometry({numberedPositions(3)}, {element(PrimitiveType::triangleStrip, 2'000'001, {0, 1, 2})});
    EXPECT_EQ(extractFrom(*group({node(strip)})).error(), Error::tooComplex);

    auto small = ModelPreviewLimits::standard();
    // The limit has two effects: a single polygon element whose fan exceeds it is skipped, while a
    // total over several meshes that exceeds it ends the extraction.
    small.maxTriangles = 3;
    // Two pentagons fan into 6 triangles: the element is ignored, not an error.
    auto pentagons = geometry({numberedPositions(10)},
                              {element(PrimitiveType::polygon, 2, {5, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9})});
    EXPECT_EQ(extractFrom(*group({node(pentagons)}), small).error(), Error::emptyModel);
    // Running totals over meshes are errors.
    EXPECT_EQ(extractFrom(*many(4), small).error(), Error::tooComplex);
    small = ModelPreviewLimits::standard();
    small.maxVertices = 8;
    // Three vertices a mesh: two meshes use 6 of 8, a third would make it 9.
    EXPECT_TRUE(extractFrom(*many(2), small));
    EXPECT_EQ(extractFrom(*many(3), small).error(), Error::tooComplex);
    // maxVertices is still 8 and two meshes need only 6, so the mesh limit alone is responsible
    // for this error.
    small.maxMeshes = 1;
    EXPECT_EQ(extractFrom(*many(2), small).error(), Error::tooComplex);
}

TEST(Extractor, PositionsThatAreNotFiniteFail) {
    const float big = 1e38f;
    auto shape = geometry({positions({big, 0, 0, 0, 1, 0, 0, 0, 1})}, {triangles({0, 1, 2})});
    // 1e38 is still within the range of a float, so a large coordinate by itself is accepted.
    EXPECT_TRUE(extractFrom(*group({node(shape)})));
    // 1e38 * 10 is above the largest float, about 3.4e38, and becomes infinite. The test must
    // therefore come after the transform, and it fails the scene instead of dropping the mesh.
    EXPECT_EQ(extractFrom(*group({node(shape, Matrix4::scale(10, 1, 1))})).error(), Error::failed);
    auto broken = geometry({positions({nan, 0, 0, 0, 1, 0, 0, 0, 1})}, {triangles({0, 1, 2})});
    EXPECT_EQ(extractFrom(*group({node(broken)})).error(), Error::failed);
}

TEST(Extractor, GeometryWithoutUsablePositionsIsSkipped) {
    // Normals alone give nothing to draw. The geometry is passed over without an error and the
    // next node is still extracted.
    auto noVertices = geometry({normals({0, 0, 1, 0, 0, 1, 0, 0, 1})}, {triangles({0, 1, 2})});
    auto payload = extractFrom(*group({node(noVertices), node(oneTriangle())}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes.size(), 1u);
}

// ---- materials

TEST(ExtractorMaterials, OneMaterialObjectGivesOneMaterialAndEqualCopiesGiveTwo) {
    auto shared = std::make_shared<Material>();
    auto payload = extractFrom(*group({node(oneTriangle({shared})), node(oneTriangle({shared}))}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->materials.size(), 1u);
    EXPECT_EQ(payload->meshes[1].material, 0);

    // Equal in every value but another object: materials are told apart by identity, not by
    // contents.
    auto copy = std::make_shared<Material>(*shared);
    payload = extractFrom(*group({node(oneTriangle({shared})), node(oneTriangle({copy}))}));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->materials.size(), 2u);
    EXPECT_EQ(payload->meshes[1].material, 1);
}

TEST(ExtractorMaterials, The1025thMaterialIsTooComplex) {
    auto withMaterials = [](int count) {
        std::vector<std::shared_ptr<Node>> nodes;
        // A new object each time, so none are merged. 1025 meshes are far below the mesh limit,
        // which leaves the material limit as the only cause.
        for (int i = 0; i < count; ++i) nodes.push_back(node(oneTriangle({std::make_shared<Material>()})));
        return group(nodes);
    };
    auto payload = extractFrom(*withMaterials(1024));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->materials.size(), 1024u);
    EXPECT_EQ(extractFrom(*withMaterials(1025)).error(), Error::tooComplex);
}

TEST(ExtractorMaterials, ConvertsColoursNumbersAndScalars) {
    struct Case {
        const char* name;
        Material material;
        std::array<float, 4> color;
        float metalness, roughness;
    };
    // Starts from a default material and changes only what the row is about, so the other expected
    // values remain the defaults.
    auto with = [](auto change) {
        Material m;
        change(m);
        return m;
    };
    // Components that are not finite become 1 one at a time: in {nan, 0, 0, nan} only red and
    // alpha change. Finite values are clamped to 0...1. A diffuse number fills red, green and blue
    // alike, and a Boolean there leaves the colour white, although as metalness or roughness it
    // counts as 1 or 0. Scalars that can't be used fall back to their own defaults, 0 for
    // metalness and 0.5 for roughness.
    const std::vector<Case> cases{
        {"defaults", Material{}, {1, 1, 1, 1}, 0, 0.5f},
        {"colour clamped", with([](Material& m) { m.diffuse = Color{2, -1, 0.5f, 1}; }), {1, 0, 0.5f, 1}, 0, 0.5f},
        {"transparency times alpha",
         with([](Material& m) {
             m.diffuse = Color{0.2f, 0.4f, 0.6f, 0.8f};
             // Transparency multiplies the colour's alpha, 0.5 * 0.8 = 0.4, and leaves red, green
             // and blue as they are.
             m.transparency = 0.5;
         }),
         {0.2f, 0.4f, 0.6f, 0.5f * 0.8f}, 0, 0.5f},
        {"non-finite colour becomes 1", with([](Material& m) { m.diffuse = Color{nan, 0, 0, nan}; }), {1, 0, 0, 1}, 0, 0.5f},
        {"transparency above 1", with([](Material& m) { m.transparency = 3; }), {1, 1, 1, 1}, 0, 0.5f},
        {"grey number", with([](Material& m) { m.diffuse = 0.25; }), {0.25f, 0.25f, 0.25f, 1}, 0, 0.5f},
        {"infinite number", with([](Material& m) { m.diffuse = inf; }), {1, 1, 1, 1}, 0, 0.5f},
        {"negative number", with([](Material& m) { m.diffuse = -4.0; }), {0, 0, 0, 1}, 0, 0.5f},
        {"Boolean is no number", with([](Material& m) { m.diffuse = false; }), {1, 1, 1, 1}, 0, 0.5f},
        {"roughness from a colour's red",
         with([](Material& m) { m.roughness = Color{0.7f, 0.1f, 0.1f, 1}; }), {1, 1, 1, 1}, 0, 0.7f},
        {"scalars clamped",
         with([](Material& m) {
             m.metalness = 3.0;
             // Clamped to 0, not replaced by the default of 0.5: a finite value out of range is
             // still a value.
             m.roughness = -1.0;
         }),
         {1, 1, 1, 1}, 1, 0},
        {"non-finite scalars take the default",
         with([](Material& m) {
             m.metalness = inf;
             m.roughness = Color{nan, 0, 0, 1};
         }),
         {1, 1, 1, 1}, 0, 0.5f},
        {"Booleans as scalars",
         with([](Material& m) {
             m.metalness = true;
             m.roughness = false;
         }),
         {1, 1, 1, 1}, 1, 0},
        {"an image path is no scalar", with([](Material& m) { m.roughness = std::string("r.png"); }), {1, 1, 1, 1}, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so that the check for textures below sees only what this
        // material added.
        TextureStore store;
        store.limits = ModelPreviewLimits::standard();
        const auto out = ModelPreviewExtractor::makeMaterial(c.material, store);
        EXPECT_EQ(out.color, c.color);
        EXPECT_EQ(out.metalness, c.metalness);
        EXPECT_EQ(out.roughness, c.roughness);
        EXPECT_EQ(out.texture, -1);
        // Holds for the row with the image path too: a path given as roughness loads no texture.
        EXPECT_TRUE(store.textures.empty());
    }
}

TEST(ExtractorMaterials, LightingModelsAndSidedness) {
    using Lighting = ModelPreviewPayload::Lighting;
    // blinn is also the fallback, both for shadowOnly and for names that are not known.
    const std::vector<std::pair<std::string, Lighting>> names{
        {LightingModel::physicallyBased, Lighting::physicallyBased}, {LightingModel::lambert, Lighting::lambert},
        {LightingModel::phong, Lighting::phong}, {LightingModel::constant, Lighting::constant},
        {LightingModel::blinn, Lighting::blinn}, {LightingModel::shadowOnly, Lighting::blinn},
        {"somethingElse", Lighting::blinn}};
    for (const auto& [name, lighting] : names) {
        Material material;
        material.lightingModelName = name;
        // Only the phong row is double-sided, so the flag is seen both set and unset and can't be
        // a constant.
        material.isDoubleSided = name == LightingModel::phong;
        TextureStore store;
        const auto out = ModelPreviewExtractor::makeMaterial(material, store);
        EXPECT_EQ(out.lighting, lighting) << name;
        EXPECT_EQ(out.isDoubleSided, name == LightingModel::phong) << name;
    }
}

}  // namespace
}  // namespace bw::test
