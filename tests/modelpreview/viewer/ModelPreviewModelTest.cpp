/*
 * Checks how a payload becomes a viewer model: validation, measuring, centring, geometry with
 * generated normals, and materials. The tests build small payloads by hand, pass them to make or
 * to one of its static steps, and read the result back without drawing anything. make yields
 * either a shared model or a ModelPreviewPayloadError, so a result has to be tested before it is
 * dereferenced.
 */
#include <gtest/gtest.h>

#include <limits>

#include "modelpreview/viewer/ModelPreviewModel.h"

namespace bw {
namespace {

using Lighting = ModelPreviewPayload::Lighting;
using LightingModel = ViewerMaterial::LightingModel;

ModelPreviewPayload boxPayload() {
    // Two triangles spanning the box (0, 0, 0) to (2, 4, 6).
    ModelPreviewPayload payload;
    ModelPreviewPayload::Mesh mesh;
    mesh.positions = {0, 0, 0, 2, 0, 0, 2, 4, 6, 0, 4, 6};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    payload.meshes.push_back(mesh);
    return payload;
}

TEST(ModelPreviewModel, PayloadErrorsPassThroughAndEmptyModelsAreRefused) {
    auto nanPosition = boxPayload();
    // Element 4 is the y of the second vertex. One NaN among the twelve coordinates is enough to
    // refuse the whole payload.
    nanPosition.meshes[0].positions[4] = std::numeric_limits<float>::quiet_NaN();
    auto model = ModelPreviewModel::make(nanPosition, ModelPreviewLimits::standard());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), ModelPreviewPayloadError::malformed);

    auto tight = ModelPreviewLimits::standard();
    // The box has four vertices, so a limit of three is exceeded by one.
    tight.maxVertices = 3;
    ASSERT_FALSE(ModelPreviewModel::make(boxPayload(), tight));
    EXPECT_EQ(ModelPreviewModel::make(boxPayload(), tight).error(), ModelPreviewPayloadError::limitExceeded);

    // A payload without meshes breaks no limit and has no bad numbers, so it gets an error of its
    // own.
    EXPECT_EQ(ModelPreviewModel::make(ModelPreviewPayload{}, ModelPreviewLimits::standard()).error(),
              ModelPreviewPayloadError::empty);
}

TEST(ModelPreviewModel, ContentIsCentredAndHandedOutOnlyAsClonesSharingGeometry) {
    auto model = ModelPreviewModel::make(boxPayload(), ModelPreviewLimits::standard());
    ASSERT_TRUE(model);
    EXPECT_EQ((*model)->statistics().boundsMax, (Float3{2, 4, 6}));  // before centring
    auto first = (*model)->makeContentNode();
    auto second = (*model)->makeContentNode();
    ASSERT_EQ(first->children().size(), 1u);
    const auto& content = first->children()[0];
    // The tree is root, content node, then one node per mesh. The box's centre is (1, 2, 3), and
    // the shift by its negative sits on the content node.
    EXPECT_EQ(content->position, (Float3{-1, -2, -3}));
    ASSERT_EQ(content->children().size(), 1u);
    EXPECT_NE(first, second);
    // The clones' nodes are separate objects, so moving one clone leaves the other in place. The
    // geometry pointer is the same in both, which keeps another clone cheap.
    EXPECT_NE(content->children()[0], second->children()[0]->children()[0]);
    EXPECT_EQ(content->children()[0]->geometry, second->children()[0]->children()[0]->geometry);
    // Measuring walks the tree and so includes the content node's shift: the box now runs from
    // (-1, -2, -3) to (1, 2, 3).
    auto centred = ModelPreviewStatistics::measure(*first);
    ASSERT_TRUE(centred);
    EXPECT_EQ(centred->center(), (Float3{0, 0, 0}));
}

TEST(ModelPreviewModel, AModelThatIsASinglePointHasRadiusOne) {
    ModelPreviewPayload payload;
    ModelPreviewPayload::Mesh mesh;
    // All three vertices coincide, so the bounds have no extent, yet the payload is valid and must
    // still give a model.
    mesh.positions = {3, 3, 3, 3, 3, 3, 3, 3, 3};
    mesh.indices = {0, 1, 2};
    payload.meshes.push_back(mesh);
    auto model = ModelPreviewModel::make(payload, ModelPreviewLimits::standard());
    ASSERT_TRUE(model);
    EXPECT_EQ((*model)->statistics().radius(), 0);
    // The measured radius stays 0, but the model reports 1, because callers size their camera
    // orbit by this value.
    EXPECT_EQ((*model)->radius(), 1);
}

TEST(ModelPreviewModel, GeneratedNormalsWeighByAreaAndFallBackToUp) {
    // A quad in the z = 0 plane facing +z, a degenerate triangle on vertex 4 alone, an index out of range.
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 5, 5, 5};
    // Both quad triangles give (0, 0, 1). Triangle 4, 4, 4 has no area, so vertex 4 gathers a zero
    // sum and takes the fallback (0, 1, 0). Index 9 lies past the five vertices, so its triangle
    // must add nothing.
    const std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3, 4, 4, 4, 0, 1, 9};
    const auto normals = ModelPreviewModel::generatedNormals(positions, indices);
    ASSERT_EQ(normals.size(), 15u);
    for (int v = 0; v < 4; ++v) EXPECT_EQ((Float3{normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]}), (Float3{0, 0, 1}));
    EXPECT_EQ((Float3{normals[12], normals[13], normals[14]}), (Float3{0, 1, 0}));
}

TEST(ModelPreviewModel, GeometryKeepsGivenNormalsAndTexcoordsOnlyWhenComplete) {
    ModelPreviewPayload::Mesh mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.indices = {0, 1, 2};
    // These point along +x although the triangle faces +z, so given normals can be told from
    // generated ones.
    mesh.normals = {1, 0, 0, 1, 0, 0, 1, 0, 0};
    mesh.texcoords = {0, 0, 1, 0, 0, 1};
    auto geometry = ModelPreviewModel::makeGeometry(mesh);
    EXPECT_EQ(geometry->normals, mesh.normals);
    EXPECT_EQ(geometry->texcoords, mesh.texcoords);
    ASSERT_EQ(geometry->elements.size(), 1u);
    EXPECT_EQ(geometry->elements[0].primitiveCount(), 1);

    mesh.normals.clear();
    // Three vertices need six texture coordinates. With five left the set is incomplete and is
    // dropped whole rather than padded.
    mesh.texcoords.pop_back();
    geometry = ModelPreviewModel::makeGeometry(mesh);
    EXPECT_EQ(geometry->normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_TRUE(geometry->texcoords.empty());
}

TEST(ModelPreviewModel, MaterialsMapLightingColourTransparencyAndTextures) {
    auto texture = std::make_shared<const Image>(Image{1, 1, 1, {255, 0, 0, 255}});
    const std::vector<std::shared_ptr<const Image>> textures = {texture, nullptr};
    struct Case {
        Lighting lighting;
        LightingModel model;
    } cases[] = {{Lighting::blinn, LightingModel::blinn},
                 {Lighting::physicallyBased, LightingModel::physicallyBased},
                 {Lighting::lambert, LightingModel::lambert},
                 {Lighting::phong, LightingModel::phong},
                 {Lighting::constant, LightingModel::constant}};
    for (const auto& c : cases) {
        ModelPreviewPayload::Material material;
        material.lighting = c.lighting;
        EXPECT_EQ(ModelPreviewModel::makeMaterial(material, textures)->lightingModel, c.model);
    }

    ModelPreviewPayload::Material material;
    // The alpha of 0.5 is split off into transparency, and the diffuse colour itself is left
    // opaque with alpha 1.
    material.color = {0.2f, 0.4f, 0.6f, 0.5f};
    material.metalness = 0.7f;
    material.roughness = 0.3f;
    material.isDoubleSided = true;
    auto made = ModelPreviewModel::makeMaterial(material, textures);
    EXPECT_EQ(std::get<ViewerMaterial::Color>(made->diffuse), (ViewerMaterial::Color{0.2f, 0.4f, 0.6f, 1}));
    EXPECT_EQ(made->transparency, 0.5f);
    EXPECT_EQ(made->metalness, 0.7f);
    EXPECT_EQ(made->roughness, 0.3f);
    EXPECT_TRUE(made->isDoubleSided);

    material.texture = 0;
    // Compares pointers: the material refers to the caller's image and holds no copy.
    EXPECT_EQ(std::get<std::shared_ptr<const Image>>(ModelPreviewModel::makeMaterial(material, textures)->diffuse), texture);
    material.texture = 1;  // its image could not be made: the colour shows
    EXPECT_TRUE(std::holds_alternative<ViewerMaterial::Color>(ModelPreviewModel::makeMaterial(material, textures)->diffuse));
}

TEST(ModelPreviewModel, MeshesWithoutMaterialKeepTheDefaultOne) {
    auto payload = boxPayload();
    payload.meshes.push_back(payload.meshes[0]);
    payload.materials.push_back({});
    payload.meshes[1].material = 0;
    auto model = ModelPreviewModel::make(payload, ModelPreviewLimits::standard());
    ASSERT_TRUE(model);
    // Takes its own hold on the content node, because the root made here is a temporary that ends
    // with this statement.
    const auto content = (*model)->makeContentNode()->children()[0];
    EXPECT_TRUE(content->children()[0]->geometry->materials.empty());
    EXPECT_EQ(content->children()[1]->geometry->materials.size(), 1u);
}

}  // namespace
}  // namespace bw
