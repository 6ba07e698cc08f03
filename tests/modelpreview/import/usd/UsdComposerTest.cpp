/*
 * Checks what a USD layer turns into once it is imported as a preview payload: positions, normals,
 * texture coordinates, materials and textures, and which errors stop it. Most tests build a small
 * text layer from the helper strings, run it through the importer and look at the resulting
 * meshes, so they cover parsing and composing together. Tests that need images or packages lay out
 * their own temporary folder, and one calls compose() directly on a layer built in memory. The
 * helpers choose points and colours so that a wrong order, axis or fallback gives a visibly
 * different number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/import/usd/UsdComposer.h"
#include "tests/modelpreview/import/ImageFixtures.h"
#include "tests/modelpreview/import/usd/UsdTestFiles.h"

namespace bw::Usd {
namespace {

using Payload = Expected<ModelPreviewPayload, ModelPreviewImportError>;

// The default metadata sets one metre per unit, so positions arrive unscaled; a test that passes
// its own metadata must state the unit itself or gets centimetres. The folder lives only for this
// call, so a layer given here cannot find image files beside it.
Payload importText(const std::string& body, const std::string& layerMeta = "metersPerUnit = 1") {
    test::TemporaryFolder folder;
    test::writeFile(folder / "model.usda", "#usda 1.0\n(\n" + layerMeta + "\n)\n" + body);
    return ModelPreviewImporter::importPayload(folder / "model.usda", ModelPreviewLimits::standard());
}

// A triangle whose first point is (1, 2, 3), under the given xform ops.
std::string triangleWithOps(const std::string& ops) {
    return R"(def Mesh "T" {
    uniform token subdivisionScheme = "none"
    point3f[] points = [(1, 2, 3), (0, 0, 0), (0, 0, 1)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
)" + ops + "\n}\n";
}

// A failed import or an empty payload gives NaN, which is near nothing, so the caller's comparison
// fails instead of reading a mesh that is not there.
std::array<float, 3> firstPosition(const Payload& payload) {
    if (!payload || payload->meshes.empty()) return {NAN, NAN, NAN};
    const auto& p = payload->meshes[0].positions;
    return {p[0], p[1], p[2]};
}

// The tolerance leaves room for the rounding of sines and cosines in single precision.
void expectNear(std::array<float, 3> actual, std::array<float, 3> expected, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)], 1e-4) << what << " [" << i << "]";
}

// Each case transforms the same point (1, 2, 3). A quarter turn about X takes y to -z and z to y,
// giving (1, -3, 2); the other axes follow the same right-handed rule.
TEST(UsdComposer, XformOpsApplyInOrder) {
    struct Case {
        const char* ops;
        std::array<float, 3> expected;
    };
    // rotateXYZ turns about X first: (1, 2, 3) becomes (1, -3, 2), then Y gives (2, -3, -1).
    // rotateZYX turns about Y before X: (3, 2, -1), then (3, 1, 2). The quaternion has its real
    // part first and is a quarter turn about Z. The matrix keeps its translation in the last row.
    // For the time samples the earliest time counts, 1, although 4 is written first.
    const std::vector<Case> cases{
        {"double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]", {2, 4, 6}},
        {"float3 xformOp:scale = (2, 3, 4)\nuniform token[] xformOpOrder = [\"xformOp:scale\"]", {2, 6, 12}},
        {"float xformOp:rotateX = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateX\"]", {1, -3, 2}},
        {"float xformOp:rotateY = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateY\"]", {3, 2, -1}},
        {"float xformOp:rotateZ = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateZ\"]", {-2, 1, 3}},
        {"float3 xformOp:rotateXYZ = (90, 90, 0)\nuniform token[] xformOpOrder = [\"xformOp:rotateXYZ\"]", {2, -3, -1}},
        {"float3 xformOp:rotateZYX = (90, 90, 0)\nuniform token[] xformOpOrder = [\"xformOp:rotateZYX\"]", {3, 1, 2}},
        {"quatf xformOp:orient = (0.70710678, 0, 0, 0.70710678)\nuniform token[] xformOpOrder = [\"xformOp:orient\"]", {-2, 1, 3}},
        {"matrix4d xformOp:transform:m = ((1,0,0,0),(0,1,0,0),(0,0,1,0),(10,20,30,1))\n"
         "uniform token[] xformOpOrder = [\"xformOp:transform:m\"]", {11, 22, 33}},
        // The last op applies first: scaled, then translated; and the other way round.
        {"double3 xformOp:translate = (1, 0, 0)\nfloat3 xformOp:scale = (2, 2, 2)\n"
         "uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]", {3, 4, 6}},
        {"double3 xformOp:translate = (1, 0, 0)\nfloat3 xformOp:scale = (2, 2, 2)\n"
         "uniform token[] xformOpOrder = [\"xformOp:scale\", \"xformOp:translate\"]", {4, 4, 6}},
        {"double3 xformOp:translate:a = (1, 2, 3)\nuniform token[] xformOpOrder = [\"xformOp:translate:a\", \"!invert!xformOp:translate:a\"]", {1, 2, 3}},
        // Ops that xformOpOrder does not list are ignored; a time-sampled op takes its earliest sample.
        {"double3 xformOp:translate = (5, 5, 5)", {1, 2, 3}},
        {"double3 xformOp:translate.timeSamples = { 4: (9, 9, 9), 1: (1, 1, 1) }\nuniform token[] xformOpOrder = [\"xformOp:translate\"]", {2, 3, 4}},
    };
    for (const auto& c : cases) expectNear(firstPosition(importText(triangleWithOps(c.ops))), c.expected, c.ops);
}

// The first point has x = 1 and the child moves it by 1. With the parent's 10 that makes 12; after
// a reset only the child's own move is left, which makes 2.
TEST(UsdComposer, ResetXformStackIgnoresTheAncestors) {
    const auto nested = [](const char* childOrder) {
        // The parent's brace is opened here and closed after the child mesh, so the triangle is
        // nested in it.
        return std::string(R"(def Xform "Parent" {
    double3 xformOp:translate = (10, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"]
)") + triangleWithOps(std::string("double3 xformOp:translate = (1, 0, 0)\nuniform token[] xformOpOrder = ") + childOrder) + "}\n";
    };
    expectNear(firstPosition(importText(nested(R"(["xformOp:translate"])"))), {12, 2, 3}, "inherited");
    expectNear(firstPosition(importText(nested(R"(["!resetXformStack!", "xformOp:translate"])"))), {2, 2, 3}, "reset");
}

TEST(UsdComposer, StageUpAxisAndUnits) {
    const auto mesh = triangleWithOps("");
    expectNear(firstPosition(importText(mesh, "upAxis = \"Y\"\nmetersPerUnit = 1")), {1, 2, 3}, "Y up");
    // Turning Z up into Y up maps (x, y, z) to (x, z, -y), a rotation rather than a swap, so (1,
    // 2, 3) becomes (1, 3, -2) and the winding is kept.
    expectNear(firstPosition(importText(mesh, "upAxis = \"Z\"\nmetersPerUnit = 1")), {1, 3, -2}, "Z up turns to Y up");
    // Without metersPerUnit a unit counts as 0.01 metres, so the point shrinks a hundredfold.
    expectNear(firstPosition(importText(mesh, "upAxis = \"Y\"")), {0.01f, 0.02f, 0.03f}, "centimetres by default");
}

// Two triangles sharing the edge 0-2.
std::string twoTriangles(const std::string& extra) {
    // No subdivision scheme is written here, so the mesh counts as subdivided unless the caller's
    // text sets it to none. The square lies in the z = 0 plane with both faces counter-clockwise,
    // so its generated normals point along +Z.
    return R"(def Mesh "M" {
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    int[] faceVertexCounts = [3, 3]
    int[] faceVertexIndices = [0, 1, 2, 0, 2, 3]
)" + extra + "\n}\n";
}

TEST(UsdComposer, NormalsByInterpolation) {
    const auto vertex = importText(twoTriangles(R"(uniform token subdivisionScheme = "none"
    normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 1, 0)] (interpolation = "vertex"))"));
    ASSERT_TRUE(vertex);
    // One normal per point needs no splitting, so the four points stay four vertices.
    EXPECT_EQ(vertex->meshes[0].vertexCount(), 4);
    // The last three floats are the fourth vertex's normal, the only one that differs, which shows
    // that normals stay with their own points.
    EXPECT_EQ(std::vector<float>(vertex->meshes[0].normals.end() - 3, vertex->meshes[0].normals.end()), (std::vector<float>{0, 1, 0}));

    const auto faceVarying = importText(twoTriangles(R"(uniform token subdivisionScheme = "none"
    normal3f[] primvars:normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0), (1, 0, 0)] (interpolation = "faceVarying"))"));
    ASSERT_TRUE(faceVarying);
    // The first face has normals along Z and the second along X. Points 0 and 2 belong to both
    // faces and so appear twice: four points plus two.
    EXPECT_EQ(faceVarying->meshes[0].vertexCount(), 6);  // the shared corners split by their normals

    // A subdivided mesh ignores authored normals: the generated ones smooth the flat pair into one.
    const auto subdivided = importText(twoTriangles(R"(normal3f[] primvars:normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (1, 0, 0), (1, 0, 0), (1, 0, 0)] (interpolation = "faceVarying"))"));
    ASSERT_TRUE(subdivided);
    // The same normals as above would give six vertices if they were used; four shows that they
    // were not.
    EXPECT_EQ(subdivided->meshes[0].vertexCount(), 4);
    EXPECT_FALSE(subdivided->meshes[0].normals.empty());
}

TEST(UsdComposer, IndexedTextureCoordinatesFlipToImageRows) {
    // The six face corners pick from two values through the index list. Corners that share a point
    // agree on their value, so the coordinates force no split.
    const auto indexed = importText(twoTriangles(R"(texCoord2f[] primvars:st = [(0, 0), (1, 0.25)] (interpolation = "faceVarying")
    int[] primvars:st:indices = [0, 1, 1, 0, 1, 1])"));
    ASSERT_TRUE(indexed);
    const auto& mesh = indexed->meshes[0];
    ASSERT_EQ(mesh.texcoords.size(), static_cast<std::size_t>(mesh.vertexCount() * 2));
    EXPECT_EQ(mesh.texcoords[0], 0);
    // The t coordinate becomes 1 - t, as image rows run from the top: 0 turns into 1, and 0.25 for
    // the second vertex turns into 0.75.
    EXPECT_EQ(mesh.texcoords[1], 1);  // st (0, 0) is the image's bottom-left
    EXPECT_EQ(mesh.texcoords[2], 1);
    EXPECT_EQ(mesh.texcoords[3], 0.75f);
    // Subdivided (the fallback scheme), so its normals are generated beside the coordinates' own index.
    ASSERT_EQ(mesh.normals.size(), static_cast<std::size_t>(mesh.vertexCount() * 3));
    // The comparison is exact: a flat square must give unit normals without any tilt, at each
    // vertex.
    for (std::size_t i = 0; i < mesh.normals.size(); i += 3) {
        EXPECT_EQ(std::vector<float>(mesh.normals.begin() + static_cast<std::ptrdiff_t>(i), mesh.normals.begin() + static_cast<std::ptrdiff_t>(i) + 3),
                  (std::vector<float>{0, 0, 1}));
    }
    // An index past the values, or a count that does not fit the interpolation, drops the primvar only.
    for (const char* bad : {R"(texCoord2f[] primvars:st = [(0, 0), (1, 0.25)] (interpolation = "faceVarying")
    int[] primvars:st:indices = [0, 1, 1, 0, 1, 2])",
                            R"(texCoord2f[] primvars:st = [(0, 0), (1, 0.25)] (interpolation = "vertex"))"}) {
        const auto dropped = importText(twoTriangles(bad));
        // The import itself must succeed: a faulty primvar costs the mesh its coordinates, not its
        // geometry.
        ASSERT_TRUE(dropped) << bad;
        EXPECT_TRUE(dropped->meshes[0].texcoords.empty()) << bad;
    }
}

// Shared materials, one for each way a surface can resolve. Red has plain values and a relative
// connection. Grey has both a blue value and a connection to the material's own input, so a wrong
// choice shows in the colour. In Loop the two inputs connect to each other. RenderOnly has a
// surface for another renderer and none for preview.
const char* looks = R"(def "Looks" {
    def Material "Red" {
        token outputs:surface.connect = <Shader.outputs:surface>
        def Shader "Shader" {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor = (1, 0, 0)
            float inputs:roughness = 0.25
            float inputs:metallic = 1
            float inputs:opacity = 0.5
        }
    }
    def Material "Grey" {
        token outputs:surface.connect = </Looks/Grey/Shader.outputs:surface>
        color3f inputs:tint = (0.5, 0.5, 0.5)
        def Shader "Shader" {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor = (0, 0, 1)
            color3f inputs:diffuseColor.connect = <../../Grey.inputs:tint>
        }
    }
    def Material "Loop" {
        token outputs:surface.connect = <Shader.outputs:surface>
        color3f inputs:a.connect = <Shader.inputs:diffuseColor>
        def Shader "Shader" {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor.connect = <../../Loop.inputs:a>
        }
    }
    def Material "RenderOnly" {
        token outputs:ri:surface.connect = <Shader.outputs:out>
        def Shader "Shader" { uniform token info:id = "PxrDisney" }
    }
}
)";

// A UsdTransform2d between the texture and its primvar reader moves the coordinates: scaled, turned
// counter-clockwise, then moved, before t is flipped to image rows.
TEST(UsdComposer, Transform2dMovesTheTextureCoordinates) {
    // Returns the first vertex's coordinates, whose authored value is (1, 0), or NaN if the import
    // gave none. With an empty transform the texture connects straight to the reader R; otherwise
    // it goes through X. No image file is written, so the coordinates must come out right even
    // though the texture cannot be loaded.
    const auto firstTexcoord = [](const std::string& transform) -> std::array<float, 2> {
        const auto payload = importText(R"(def Material "Mat" {
    token outputs:surface.connect = </Mat/S.outputs:surface>
    def Shader "S" {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </Mat/T.outputs:rgb>
    }
    def Shader "T" {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @t.png@
        float2 inputs:st.connect = </Mat/)" + std::string(transform.empty() ? "R" : "X") + R"(.outputs:result>
    }
    def Shader "X" {
        uniform token info:id = "UsdTransform2d"
        float2 inputs:in.connect = </Mat/R.outputs:result>
)" + transform + R"(
    }
    def Shader "R" {
        uniform token info:id = "UsdPrimvarReader_float2"
        string inputs:varname = "uv"
    }
}
def Mesh "M" {
    uniform token subdivisionScheme = "none"
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    texCoord2f[] primvars:uv = [(1, 0), (0, 0), (0, 0)] (interpolation = "vertex")
    rel material:binding = </Mat>
}
)");
        if (!payload || payload->meshes[0].texcoords.empty()) return {NAN, NAN};
        return {payload->meshes[0].texcoords[0], payload->meshes[0].texcoords[1]};
    };
    struct Case {
        const char* transform;
        std::array<float, 2> expected;
    };
    // In the third case (1, 0) is scaled to (2, 0), turned to (0, 2), moved to (0.5, 2) and
    // flipped to (0.5, -1). Another order of steps would land elsewhere; moving before scaling,
    // for one, would double the offset. Values outside 0 to 1 are kept, not clamped.
    for (const Case& c : {Case{"", {1, 1}}, Case{"float2 inputs:scale = (2, 3)", {2, 1}},
                          Case{"float2 inputs:scale = (2, 2)\nfloat inputs:rotation = 90\nfloat2 inputs:translation = (0.5, 0)", {0.5f, -1}},
                          Case{"float2 inputs:translation = (0.25, 0.5)", {1.25f, 0.5f}}}) {
        const auto st = firstTexcoord(c.transform);
        EXPECT_NEAR(st[0], c.expected[0], 1e-6) << c.transform;
        EXPECT_NEAR(st[1], c.expected[1], 1e-6) << c.transform;
    }
}

TEST(UsdComposer, SubsetsBindTheirOwnMaterials) {
    const auto payload = importText(std::string(looks) + twoTriangles(R"(rel material:binding = </Looks/Grey>
    def GeomSubset "first" {
        uniform token familyName = "materialBind"
        uniform token elementName = "face"
        int[] indices = [0]
        rel material:binding = </Looks/Red>
    })"));
    ASSERT_TRUE(payload);
    // The subset takes face 0 and becomes a mesh of its own, first in the list; the remaining face
    // follows as the second.
    ASSERT_EQ(payload->meshes.size(), 2u);
    // Four materials are defined in the layer but just the two that are bound reach the payload.
    ASSERT_EQ(payload->materials.size(), 2u);
    const auto& red = payload->materials[static_cast<std::size_t>(payload->meshes[0].material)];
    // The opacity input ends up as the colour's alpha, and 1 and 0 are the same in linear light
    // and sRGB, so the comparison can be exact.
    EXPECT_EQ(red.color, (std::array<float, 4>{1, 0, 0, 0.5f}));
    EXPECT_FLOAT_EQ(red.roughness, 0.25f);
    EXPECT_FLOAT_EQ(red.metalness, 1);
    EXPECT_EQ(red.lighting, ModelPreviewPayload::Lighting::physicallyBased);
    // The other face keeps the mesh's binding, whose colour comes through the material's interface input,
    // linear 0.5 shown as sRGB.
    const auto& grey = payload->materials[static_cast<std::size_t>(payload->meshes[1].material)];
    // Had the shader's own blue been used, red would be 0 and blue 1. Equal values in both
    // channels show that the connection outranks the authored value.
    EXPECT_NEAR(grey.color[0], 0.7354f, 1e-3);
    EXPECT_NEAR(grey.color[2], 0.7354f, 1e-3);
}

TEST(UsdComposer, BindingsInheritUnlessAnAncestorIsStronger) {
    // Red is bound on the group, with optional metadata on that binding, and the mesh inside may
    // bind something else. The result is the colour the mesh ends up with; red means that the
    // group's binding won.
    const auto bound = [&](const char* parentMeta, const char* meshBinding) {
        const auto payload = importText(std::string(looks) + "def Xform \"Group\" {\n rel material:binding = </Looks/Red> " +
                                        parentMeta + "\n" + twoTriangles(meshBinding) + "}\n");
        if (!payload || payload->materials.empty()) return std::array<float, 4>{};
        return payload->materials[static_cast<std::size_t>(payload->meshes[0].material)].color;
    };
    const std::array<float, 4> red{1, 0, 0, 0.5f};
    EXPECT_EQ(bound("", ""), red);
    // The nearest binding wins by default, so the mesh's own choice replaces the group's.
    EXPECT_NE(bound("", "rel material:binding = </Looks/Grey>"), red);
    // The metadata reverses that: the ancestor's binding now holds against the mesh's own.
    EXPECT_EQ(bound("(bindMaterialAs = \"strongerThanDescendants\")", "rel material:binding = </Looks/Grey>"), red);
    // A binding made for the preview purpose counts as the mesh's own as well, and so beats the
    // inherited general one.
    EXPECT_NE(bound("", "rel material:binding:preview = </Looks/Grey>"), red);
}

TEST(UsdComposer, MaterialFallbacks) {
    // A missing material is reported as no value rather than as a colour, since a fallback grey
    // and no material at all are different results here.
    const auto colourOf = [&](const std::string& meshExtra) -> std::optional<std::array<float, 4>> {
        const auto payload = importText(std::string(looks) + twoTriangles(meshExtra));
        if (!payload || payload->meshes[0].material < 0) return std::nullopt;
        return payload->materials[static_cast<std::size_t>(payload->meshes[0].material)].color;
    };
    // The preview surface's fallback diffuse colour is linear 0.18, while the payload holds sRGB,
    // so the expected value is converted the same way.
    const float grey = srgbFromLinear(0.18);
    // A connection cycle resolves to nothing: the preview surface's fallback colour.
    EXPECT_EQ(colourOf("rel material:binding = </Looks/Loop>"), (std::array<float, 4>{grey, grey, grey, 1}));
    // No preview surface: the display colour, else no material at all.
    EXPECT_EQ(colourOf("rel material:binding = </Looks/RenderOnly>\ncolor3f[] primvars:displayColor = [(1, 1, 0)]"),
              (std::array<float, 4>{1, 1, 0, 1}));
    EXPECT_EQ(colourOf("rel material:binding = </Looks/RenderOnly>"), std::nullopt);
    // The target does not exist and there is no display colour to fall back on, so the mesh is
    // left without a material.
    EXPECT_EQ(colourOf("rel material:binding = </Looks/Missing>"), std::nullopt);
}

// Arcs that stay inside the layer. None of the shared samples has one, so each case is a small layer.
std::string meshNamed(const char* name, int triangles, const char* extra = "", const char* meta = "") {
    return std::string("def Mesh \"") + name + "\" " + meta + R"( {
    uniform token subdivisionScheme = "none"
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    int[] faceVertexCounts = )" + (triangles == 1 ? "[3]" : "[3, 3]") + R"(
    int[] faceVertexIndices = )" + (triangles == 1 ? "[0, 1, 2]" : "[0, 1, 2, 0, 2, 3]") + "\n" + extra + "\n}\n";
}

// The variants hold one and two triangles, so the count names the variant that was taken; a failed
// import returns -1, which no count can equal.
TEST(UsdComposer, VariantsTakeTheSelectionElseTheFirst) {
    const auto triangles = [](const std::string& meta) -> std::int64_t {
        const auto payload = importText("def Xform \"Shape\" (" + meta + ") {\n    variantSet \"kind\" = {\n        \"one\" {\n" +
                                        meshNamed("M", 1) + "        }\n        \"two\" (doc = \"a quad\") {\n" +
                                        meshNamed("M", 2) + "        }\n    }\n}\n");
        if (!payload) return -1;
        std::int64_t count = 0;
        for (const auto& mesh : payload->meshes) count += mesh.triangleCount();
        return count;
    };
    EXPECT_EQ(triangles("variants = { string kind = \"two\" }"), 2);
    EXPECT_EQ(triangles(""), 1);
    EXPECT_EQ(triangles("variants = { string kind = \"three\" }"), 1);  // no such variant
    // The selection is for a set with another name, so it has no say over "kind", which falls back
    // to its first variant.
    EXPECT_EQ(triangles("variants = { string other = \"two\" }"), 1);
}

TEST(UsdComposer, InternalReferencesAndInheritsCompose) {
    // This red has no opacity input, unlike the shared one, so its alpha is 1.
    const std::string red = R"(def "Looks" {
    def Material "Red" {
        token outputs:surface.connect = <Shader.outputs:surface>
        def Shader "Shader" {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor = (1, 0, 0)
        }
    }
}
)";
    // The expected values describe the first mesh only; the mesh count shows whether a prototype
    // was left out, repeated or shown by mistake.
    struct Case {
        const char* name;
        std::string layer;
        std::size_t meshes;
        std::array<float, 3> firstPosition;  // of the first mesh
        std::array<float, 4> colour;         // of the first mesh's material
    };
    const std::array<float, 4> redColour{1, 0, 0, 1}, greenColour{0, 1, 0, 1};
    // A path authored inside the prototype has to be translated: "/Proto/Looks/Red" means
    // "/A/Looks/Red" once A references Proto. Paths outside it, such as "/Looks/Red", stay as they
    // are. In the cycle, A and B each end up with the one mesh M, which makes two.
    const std::vector<Case> cases{
        // The class is not shown; each prim referencing it is, with its own transform.
        {"references", "class \"Proto\" {\n" + meshNamed("M", 1, "rel material:binding = </Looks/Red>") + "}\n" + red +
                           "def Xform \"A\" (references = </Proto>) {}\n"
                           "def Xform \"B\" (prepend references = </Proto>) {\n double3 xformOp:translate = (5, 0, 0)\n"
                           " uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n",
         2, {0, 0, 0}, redColour},
        // A binding inside the referenced prim names its own material: it is found under the referencing prim.
        {"targets inside the reference", "class \"Proto\" {\n" + meshNamed("M", 1, "rel material:binding = </Proto/Looks/Red>") +
                                             "def \"Looks\" {\n def Material \"Red\" {\n"
                                             "  token outputs:surface.connect = </Proto/Looks/Red/S.outputs:surface>\n"
                                             "  def Shader \"S\" { uniform token info:id = \"UsdPreviewSurface\"\n"
                                             "   color3f inputs:diffuseColor = (0, 1, 0) }\n }\n}\n}\n"
                                             "def \"A\" (references = </Proto>) {}\n",
         1, {0, 0, 0}, greenColour},
        // The referencing prim's own opinion is stronger than the referenced one.
        {"local opinion wins", "class \"Proto\" {\n" + meshNamed("M", 1, "rel material:binding = </Looks/Missing>") + "}\n" + red +
                                   "def \"A\" (references = </Proto>) {\n over \"M\" { rel material:binding = </Looks/Red> }\n}\n",
         1, {0, 0, 0}, redColour},
        // What a class holds reaches the prims inheriting from it.
        {"inherits", "class \"Painted\" { rel material:binding = </Looks/Red> }\n" + red +
                         meshNamed("M", 1, "", "(inherits = </Painted>)"),
         1, {0, 0, 0}, redColour},
        // Prims referencing each other take what each has once, and stop.
        {"a cycle", "def \"A\" (references = </B>) {\n" + meshNamed("M", 1, "rel material:binding = </Looks/Red>") + "}\n" +
                        "def \"B\" (references = </A>) {}\n" + red,
         2, {0, 0, 0}, redColour},
    };
    // The layer text is printed when an import fails, because several cases are put together from
    // pieces and are hard to read in the source.
    for (const auto& c : cases) {
        const auto payload = importText(c.layer);
        ASSERT_TRUE(payload) << c.name << ": " << c.layer;
        EXPECT_EQ(payload->meshes.size(), c.meshes) << c.name;
        expectNear(firstPosition(payload), c.firstPosition, c.name);
        // A mesh without a material has a negative index, so this must hold before the index is
        // used.
        ASSERT_GE(payload->meshes[0].material, 0) << c.name;
        const auto& colour = payload->materials[static_cast<std::size_t>(payload->meshes[0].material)].color;
        EXPECT_EQ(colour, c.colour) << c.name;
    }
    // The second referencing prim of the first case keeps its own translation.
    const auto moved = importText(cases[0].layer);
    ASSERT_TRUE(moved);
    // The prototype's first point has x = 0, so the 5 is B's translation alone. The case's
    // expected position covers just the first mesh, which belongs to A.
    EXPECT_FLOAT_EQ(moved->meshes[1].positions[0], 5);
    // A prim referencing its own ancestor would repeat without end: refused.
    const auto endless = importText("def \"A\" {\n def \"B\" (references = </A>) {}\n" + meshNamed("M", 1) + "}\n");
    // Unlike the cycle between siblings above, each copy of A would contain another B that
    // references A again. The layer also holds a visible mesh, so an import that merely skipped
    // the reference would succeed here.
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), ModelPreviewImportError::failed);
}

// The triangle itself is an ordinary def each time, so what hides it is its parent: an over with
// no definition beneath it, a class, or a prim made inactive. With nothing left to show, the error
// is the one for an empty model, not a general failure.
TEST(UsdComposer, ShowsOnlyActiveDefPrims) {
    for (const char* hidden : {"over \"A\" {\n", "class \"A\" {\n", "def \"A\" (active = false) {\n"}) {
        const auto payload = importText(std::string(hidden) + triangleWithOps("") + "}\n");
        ASSERT_FALSE(payload) << hidden;
        EXPECT_EQ(payload.error(), ModelPreviewImportError::emptyModel) << hidden;
    }
    const auto leftHanded = importText(triangleWithOps("uniform token orientation = \"leftHanded\""));
    const auto rightHanded = importText(triangleWithOps(""));
    ASSERT_TRUE(leftHanded && rightHanded);
    // The winding is reversed: the second corner emitted is the third point.
    EXPECT_EQ(leftHanded->meshes[0].positions[5], 1);
    // Index 5 is the z of the second vertex. In authored order that is point 1 at the origin, so
    // 0; with the winding reversed it is point 2, (0, 0, 1), so 1.
    EXPECT_EQ(rightHanded->meshes[0].positions[5], 0);
}

TEST(UsdComposer, RepeatedChildNamesComposeOnce) {
    // Each level names its child twice: composed naively, 2^40 nodes.
    Layer layer;
    layer.rootPrims = {"P", "P"};
    std::string path = "/P";
    // Prims are keyed by full path, so both names at a level lead to the same entry and the layer
    // itself stays small. The deepest entry names children that have no entry of their own, which
    // must not fail the composition.
    for (int depth = 0; depth < 40; ++depth) {
        auto& prim = layer.prims[path];
        prim.specifier = Specifier::def;
        prim.children = {"P", "P"};
        path += "/P";
    }
    // No material is bound anywhere, so the callback can return the empty alternative.
    const auto root = compose(layer, [](const std::string&) -> ImportScene::MaterialContents { return std::monostate(); });
    ASSERT_TRUE(root);
    // The root list names its prim twice as well, so both levels are checked. Without the removal
    // of repeats the call would not finish in any useful time.
    ASSERT_EQ((*root)->children.size(), 1u);
    EXPECT_EQ((*root)->children[0]->children.size(), 1u);
}

TEST(UsdComposer, RefusesBrokenMeshesAndTransforms) {
    // In order: fewer indices than the face needs, an index equal to the point count, a negative
    // face size, an infinite translation, the inverse of a scale by zero, a float3 with two
    // components, and an op name without its prefix. Each one refuses the whole import, unlike a
    // faulty primvar, which is merely dropped.
    const std::vector<std::string> cases{
        "def Mesh \"M\" { point3f[] points = [(0,0,0),(1,0,0),(0,1,0)]\n int[] faceVertexCounts = [3]\n int[] faceVertexIndices = [0, 1] }",
        "def Mesh \"M\" { point3f[] points = [(0,0,0),(1,0,0),(0,1,0)]\n int[] faceVertexCounts = [3]\n int[] faceVertexIndices = [0, 1, 3] }",
        "def Mesh \"M\" { point3f[] points = [(0,0,0),(1,0,0),(0,1,0)]\n int[] faceVertexCounts = [-3]\n int[] faceVertexIndices = [] }",
        triangleWithOps("double3 xformOp:translate = (inf, 0, 0)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]"),
        triangleWithOps("float3 xformOp:scale = (0, 1, 1)\nuniform token[] xformOpOrder = [\"!invert!xformOp:scale\"]"),
        triangleWithOps("float3 xformOp:scale = (1, 1)\nuniform token[] xformOpOrder = [\"xformOp:scale\"]"),
        triangleWithOps("uniform token[] xformOpOrder = [\"scale\"]"),
    };
    for (const auto& body : cases) {
        const auto layer = importText(body);
        EXPECT_FALSE(layer) << body;
    }
}

TEST(UsdComposer, TexturesComeFromThePackageOrTheModelFolder) {
    test::TemporaryFolder folder;
    const auto png = test::solidPng(4, 2, {255, 0, 0, 255});
    // Writes one layer whose texture path is the only thing that varies. The reader gets its
    // primvar name through a connection to the material's input, so coordinates appear only if
    // that connection is followed too.
    const auto scene = [](const char* file) {
        return std::string("#usda 1.0\n(metersPerUnit = 1)\n") + looks + R"(def Material "Textured" {
    token outputs:surface.connect = <Surface.outputs:surface>
    string inputs:uv = "uv"
    def Shader "Surface" {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = <../Image.outputs:rgb>
    }
    def Shader "Image" {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @)" + file + R"(@
        float2 inputs:st.connect = <../Reader.outputs:result>
    }
    def Shader "Reader" {
        uniform token info:id = "UsdPrimvarReader_float2"
        string inputs:varname.connect = <../../Textured.inputs:uv>
    }
}
)" + twoTriangles("rel material:binding = </Textured>\ntexCoord2f[] primvars:uv = [(0,0),(1,0),(1,1),(0,1)] (interpolation = \"vertex\")");
    };
    const auto run = [&](const std::string& name) {
        return ModelPreviewImporter::importPayload(folder / name, ModelPreviewLimits::standard());
    };
    // The layer sits in a folder inside the package, so "./tex/red.png" has to be resolved against
    // that folder to find the entry "scene/tex/red.png".
    test::writeFile(folder / "inner" / "packaged.usdz",
                    UsdTest::storedZip({{"scene/main.usda", UsdTest::bytesOf(scene("./tex/red.png"))}, {"scene/tex/red.png", png}}));
    test::writeFile(folder / "loose.usda", scene("tex/red.png"));
    // This image serves the loose layer, and it is also exactly where "../tex/red.png" leads from
    // the inner folder. The two escaping layers therefore name a file that does exist, and what
    // keeps it out is the folder or package limit, not a missing file.
    test::writeFile(folder / "tex" / "red.png", png);
    test::writeFile(folder / "inner" / "escapes.usda", scene("../tex/red.png"));
    test::writeFile(folder / "inner" / "escapes.usdz",
                    UsdTest::storedZip({{"main.usda", UsdTest::bytesOf(scene("../tex/red.png"))}}));

    for (const char* name : {"inner/packaged.usdz", "loose.usda"}) {
        const auto payload = run(name);
        ASSERT_TRUE(payload) << name;
        ASSERT_EQ(payload->textures.size(), 1u) << name;
        // The image is 4 by 2, so width and height cannot be mixed up unnoticed.
        EXPECT_EQ(payload->textures[0].width, 4);
        EXPECT_EQ(payload->textures[0].height, 2);
        EXPECT_EQ(payload->materials[0].texture, 0);
        EXPECT_FALSE(payload->meshes[0].texcoords.empty()) << "the reader's varname names the primvar";
    }
    for (const char* name : {"inner/escapes.usda", "inner/escapes.usdz"}) {
        const auto payload = run(name);
        // A texture that is out of reach is left out and the model still loads.
        ASSERT_TRUE(payload) << name;
        EXPECT_TRUE(payload->textures.empty()) << name;
    }
}

// A UsdUVTexture's wrap modes reach its material (unauthored is black: PNG carries no wrap of its own),
// and its scale and bias are baked into the texels, in linear light for colour: one image used with two
// pairs is two textures, used twice with one pair is one.
TEST(UsdComposer, TextureWrapModesAndScaleBiasReachThePayload) {
    test::TemporaryFolder folder;
    // One texel: red 255, green 0, blue 255, alpha 255.
    test::writeFile(folder / "t.png", test::pngBytes(1, 1, {{255, 0, 255, 255}}));
    // Paths are written out from the root with the material's name, so that many copies can stand
    // in one layer without referring to each other.
    const auto material = [](const std::string& name, const std::string& inputs) {
        return "def Material \"" + name + "\" {\n    token outputs:surface.connect = </" + name + R"(/S.outputs:surface>
    def Shader "S" {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </)" + name + R"(/T.outputs:rgb>
    }
    def Shader "T" {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @t.png@
        float2 inputs:st.connect = </)" + name + R"(/R.outputs:result>
)" + inputs + R"(
    }
    def Shader "R" {
        uniform token info:id = "UsdPrimvarReader_float2"
        string inputs:varname = "st"
    }
}
)";
    };
    struct Case {
        const char* name;
        const char* inputs;
        ModelPreviewPayload::Wrap wrapS, wrapT;
        std::array<std::uint8_t, 4> texel;
    };
    using Wrap = ModelPreviewPayload::Wrap;
    // In Halved, red is 1 × 0.5 and green is 0 × 1 + 0.5, both linear 0.5 and so 188, while blue
    // stays 255. SeeThrough halves alpha to 128, and the premultiplied red and blue drop to 128
    // with it. useMetadata finds no wrap in a PNG and becomes black. An infinite scale is ignored
    // and leaves the texel as it was.
    const Case cases[] = {
        {"Plain", "token inputs:wrapS = \"repeat\"\ntoken inputs:wrapT = \"repeat\"", Wrap::repeat, Wrap::repeat, {255, 0, 255, 255}},
        {"Unauthored", "", Wrap::black, Wrap::black, {255, 0, 255, 255}},
        {"Modes", "token inputs:wrapS = \"clamp\"\ntoken inputs:wrapT = \"mirror\"", Wrap::clamp, Wrap::mirror, {255, 0, 255, 255}},
        {"Metadata", "token inputs:wrapS = \"useMetadata\"\ntoken inputs:wrapT = \"black\"", Wrap::black, Wrap::black, {255, 0, 255, 255}},
        // Linear 0.5 is sRGB 188.
        {"Halved", "float4 inputs:scale = (0.5, 1, 1, 1)\nfloat4 inputs:bias = (0, 0.5, 0, 0)", Wrap::black, Wrap::black, {188, 188, 255, 255}},
        {"HalvedAgain", "float4 inputs:scale = (0.5, 1, 1, 1)\nfloat4 inputs:bias = (0, 0.5, 0, 0)", Wrap::black, Wrap::black, {188, 188, 255, 255}},
        // Half alpha: colour stays premultiplied.
        {"SeeThrough", "float4 inputs:scale = (1, 1, 1, 0.5)", Wrap::black, Wrap::black, {128, 0, 128, 128}},
        {"NotFinite", "float4 inputs:scale = (inf, 1, 1, 1)", Wrap::black, Wrap::black, {255, 0, 255, 255}},
    };
    std::string text = "#usda 1.0\n(\nmetersPerUnit = 1\n)\n";
    std::string meshes;
    // All cases go into one layer, as the sharing of textures between materials can only be seen
    // within a single payload.
    for (const Case& c : cases) {
        text += material(c.name, c.inputs);
        // The M before the name keeps the mesh apart from the material of the same name, since
        // both stand at the root.
        meshes += std::string("def Mesh \"M") + c.name + R"(" {
    uniform token subdivisionScheme = "none"
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    texCoord2f[] primvars:st = [(0, 0), (2, 0), (0, 2)] (interpolation = "vertex")
    rel material:binding = </)" + c.name + ">\n}\n";
    }
    test::writeFile(folder / "model.usda", text + meshes);
    const auto payload = ModelPreviewImporter::importPayload(folder / "model.usda", ModelPreviewLimits::standard());
    ASSERT_TRUE(payload);
    // One mesh per case in the order of the layer: the loop below relies on this to match meshes
    // to cases.
    ASSERT_EQ(payload->meshes.size(), std::size(cases));
    std::set<std::int32_t> textures;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The material is looked up through the mesh, so the test does not depend on the order in
        // which materials are stored.
        const auto& material = payload->materials[static_cast<std::size_t>(payload->meshes[i].material)];
        EXPECT_EQ(material.wrapS, cases[i].wrapS);
        EXPECT_EQ(material.wrapT, cases[i].wrapT);
        ASSERT_GE(material.texture, 0);
        textures.insert(material.texture);
        const auto& texture = payload->textures[static_cast<std::size_t>(material.texture)];
        // One texel of four bytes; this has to hold before the pixels are read one by one.
        ASSERT_EQ(texture.pixels.size(), 4u);
        EXPECT_EQ((std::array<std::uint8_t, 4>{texture.pixels[0], texture.pixels[1], texture.pixels[2], texture.pixels[3]}),
                  cases[i].texel);
    }
    // Plain, Unauthored, Modes, Metadata and NotFinite share the unchanged image, which shows that
    // wrap modes belong to the material and do not split a texture. Halved and HalvedAgain share
    // the second, and SeeThrough has the third.
    EXPECT_EQ(textures.size(), 3u) << "the plain image, halved, see-through";
    // Together with the count above this shows that no stored texture is left unused by the
    // materials.
    EXPECT_EQ(payload->textures.size(), 3u);
    // The payload's bytes carry the modes: they survive coding.
    const auto decoded = ModelPreviewPayload::decode(payload->encoded(), ModelPreviewLimits::standard());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *payload);
}

}  // namespace
}  // namespace bw::Usd
