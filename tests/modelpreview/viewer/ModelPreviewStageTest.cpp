/*
 * Checks the stage that surrounds a model with a camera, a light rig, an environment image and a
 * backdrop, first through its node tree and then through rendered pixels. The usual path is
 * payload, model, orbit sized by the model's radius, stage, and then a snapshot whose pixels are
 * read. Tests needing only the tree use plain TEST; the fixture adds an offscreen renderer.
 * Pictures are judged by tolerances, bands and comparisons. Where a test must tell the model from
 * its surroundings, it removes the backdrop and reads alpha as coverage.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/viewer/ModelPreviewStage.h"
#include "platform/TemporaryFolder.h"

namespace bw {
namespace {

// A unit cube of 12 triangles, counter-clockwise from outside, with the given material.
ModelPreviewPayload cubePayload(ModelPreviewPayload::Material material = {}) {
    // Eight corners are shared by the faces and no normals are given, so generated normals blend
    // the faces that meet at a corner. The winding gives outward faces: 4, 5, 6 runs along +x and
    // then +y, which faces +z.
    ModelPreviewPayload payload;
    ModelPreviewPayload::Mesh mesh;
    mesh.positions = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                      -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f};
    mesh.indices = {4, 5, 6, 4, 6, 7, 1, 0, 3, 1, 3, 2, 5, 1, 2, 5, 2, 6,
                    0, 4, 7, 0, 7, 3, 7, 6, 2, 7, 2, 3, 0, 1, 5, 0, 5, 4};
    mesh.material = 0;
    payload.meshes.push_back(mesh);
    // Replaces whatever colour the caller's material had, alpha included. A test that wants
    // another colour or transparency has to set it on the returned payload.
    material.color = {0.8f, 0.8f, 0.8f, 1};
    payload.materials.push_back(material);
    return payload;
}

// Dereferences the result at once, which relies on cubePayload being valid under the standard
// limits.
std::shared_ptr<const ModelPreviewModel> cube() {
    return *ModelPreviewModel::make(cubePayload(), ModelPreviewLimits::standard());
}

ModelPreviewOrbit orbitFor(const ModelPreviewModel& model) { return ModelPreviewOrbit(model.radius(), 35, 1); }

int countLights(const ModelPreviewStage& stage, ViewerLight::Type type) {
    int n = 0;
    // A child node may carry no light, so the pointer is tested before its type; the resulting
    // bool adds 0 or 1.
    for (const auto& child : stage.lightsNode()->children()) n += child->light && child->light->type == type;
    return n;
}

TEST(ModelPreviewStage, EachRigHasOneAmbientAndItsDirectionalLights) {
    const auto model = cube();
    struct Case {
        ModelPreviewLighting lighting;
        int directional;
    } cases[] = {{ModelPreviewLighting::studio, 3}, {ModelPreviewLighting::soft, 1}, {ModelPreviewLighting::dramatic, 2}};
    for (const auto& c : cases) {
        ModelPreviewStage stage(*model, orbitFor(*model), c.lighting, false);
        // The total is checked along with both counts, so a child that is neither ambient nor
        // directional would be noticed.
        EXPECT_EQ(stage.lightsNode()->children().size(), std::size_t(c.directional + 1));
        EXPECT_EQ(countLights(stage, ViewerLight::Type::ambient), 1);
        EXPECT_EQ(countLights(stage, ViewerLight::Type::directional), c.directional);
        // Hanging the lights under the camera makes them turn with the view, so the side being
        // looked at keeps its lighting.
        EXPECT_EQ(stage.lightsNode()->parent(), stage.cameraNode().get());
    }
    EXPECT_EQ(ModelPreviewLightings::next(ModelPreviewLighting::studio), ModelPreviewLighting::soft);
    // The order is studio, soft, dramatic, and next wraps from the last back to the first. Raw
    // value 3 is past the end and gives nothing.
    EXPECT_EQ(ModelPreviewLightings::next(ModelPreviewLighting::dramatic), ModelPreviewLighting::studio);
    EXPECT_EQ(ModelPreviewLightings::fromRawValue(2), ModelPreviewLighting::dramatic);
    EXPECT_FALSE(ModelPreviewLightings::fromRawValue(3));
}

TEST(ModelPreviewStage, UpdateRebuildsTheRigOnlyWhenSomethingChanged) {
    const auto model = cube();
    ModelPreviewStage stage(*model, orbitFor(*model), ModelPreviewLighting::studio, false);
    // Copies the list, which keeps the old light nodes alive and lets them be compared after the
    // rebuild.
    const auto before = stage.lightsNode()->children();
    stage.update(ModelPreviewLighting::studio, false);
    // Compares node pointers, so equal lights in newly made nodes would fail here.
    EXPECT_EQ(stage.lightsNode()->children(), before);

    stage.update(ModelPreviewLighting::studio, true);
    const auto& after = stage.lightsNode()->children();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after[0], before[0]);
    EXPECT_EQ(after[0]->light->color, (Float3{0.92f, 0.92f, 0.92f}));
    // The old node is still white: a change of appearance replaces the lights and does not
    // recolour those already handed out.
    EXPECT_EQ(before[0]->light->color, (Float3{1, 1, 1}));
    EXPECT_EQ(stage.scene().lightingEnvironment, ModelPreviewStage::environmentImage(true));
    EXPECT_NE(ModelPreviewStage::environmentImage(true), ModelPreviewStage::environmentImage(false));
}

TEST(ModelPreviewStage, StagesOfOneAppearanceShareOneEnvironmentImage) {
    const auto model = cube();
    ModelPreviewStage first(*model, orbitFor(*model), ModelPreviewLighting::soft, false);
    ModelPreviewStage second(*model, orbitFor(*model), ModelPreviewLighting::dramatic, false);
    // The image depends on the appearance alone. The rigs differ in how strongly they apply it,
    // 1.6 for soft against 0.5 for dramatic.
    EXPECT_EQ(first.scene().lightingEnvironment, second.scene().lightingEnvironment);
    EXPECT_EQ(first.scene().lightingEnvironmentIntensity, 1.6f);
    EXPECT_EQ(second.scene().lightingEnvironmentIntensity, 0.5f);

    const auto& image = *ModelPreviewStage::environmentImage(false);
    ASSERT_EQ(image.width, 256);
    ASSERT_EQ(image.height, 128);
    // Row 0 is the top, so brightness falls down the image: 255 at the top, about 209 in the
    // middle row and about 89 at the bottom.
    EXPECT_NEAR(image.pixel(0, 127)[0], 0.35 * 255, 2);  // darkest along the bottom
    EXPECT_NEAR(image.pixel(0, 64)[0], 0.82 * 255, 3);
    EXPECT_NEAR(image.pixel(0, 0)[0], 255, 2);
}

TEST(ModelPreviewStage, LightsShineAlongMinusZTurnedAboutXThenYThenZ) {
    ViewerNode light = *ViewerNode::make();
    light.setEulerAngles({float(M_PI / 2), float(M_PI / 2), 0});
    // The order of the turns shows here. Turning about y first would send -z to -x, which the turn
    // about x then leaves alone, giving (-1, 0, 0) instead of (0, 1, 0).
    const Float3 direction = transformDirection(light.rotation, {0, 0, -1});
    // About x first: -z turns to +y, which the turn about y then leaves alone.
    EXPECT_NEAR(direction.x, 0, 1e-6);
    EXPECT_NEAR(direction.y, 1, 1e-6);
    EXPECT_NEAR(direction.z, 0, 1e-6);
}

TEST(ModelPreviewStage, TheCameraLooksAtTheOrbitsTarget) {
    const auto model = cube();
    auto orbit = orbitFor(*model);
    // Off the origin on all three axes, so a camera that aimed at the origin instead of the target
    // would fail.
    orbit.target = {0.2f, -0.1f, 0.3f};
    ModelPreviewStage stage(*model, orbit, ModelPreviewLighting::studio, false);
    EXPECT_EQ(stage.cameraNode()->position, orbit.position());
    // Expressed in the camera's own frame, a target in the middle of the view has x and y of 0 and
    // lies at minus the orbit's distance on z.
    const Float3 seen = stage.scene().rootNode->convertPosition(orbit.target, stage.cameraNode().get());
    EXPECT_NEAR(seen.x, 0, 1e-5);
    EXPECT_NEAR(seen.y, 0, 1e-5);
    EXPECT_NEAR(seen.z, -orbit.distance, 1e-4);
}

class ModelPreviewStageRendering : public ::testing::Test {
protected:
    void SetUp() override {
        renderer = ViewerOffscreenRenderer::make();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use renderer
        // without checking it.
        ASSERT_TRUE(renderer) << "no surfaceless EGL with OpenGL 3.3 core";
    }

    // Works on a copy of the scene, so the stage keeps its backdrop. Without one, pixels the model
    // misses are not opaque, and alpha shows what it covers.
    static ViewerScene withoutBackdrop(const ModelPreviewStage& stage) {
        ViewerScene scene = stage.scene();
        scene.backdrop.reset();
        return scene;
    }

    // Mean brightness of the pixels the model covers, in a scene without backdrop.
    static double coveredBrightness(const Image& image) {
        double sum = 0;
        int covered = 0;
        for (std::int64_t y = 0; y < image.height; ++y)
            for (std::int64_t x = 0; x < image.width; ++x) {
                const auto p = image.pixel(x, y);
                // Edge pixels that are only partly covered are left out, since they would darken
                // the mean.
                if (p[3] < 255) continue;
                sum += p[0] + p[1] + p[2];
                ++covered;
            }
        // The mean is of the three channels' sum, so it runs from 0 to 765. A picture with no
        // covered pixel gives 0 instead of dividing by zero.
        return covered ? sum / covered : 0;
    }

    std::unique_ptr<ViewerOffscreenRenderer> renderer;
};

TEST_F(ModelPreviewStageRendering, SnapshotHasThePixelsOfItsScaleAndTheCubeInItsCentre) {
    const auto model = cube();
    EXPECT_FALSE(ModelPreviewStage::renderSnapshot(*model, 0, 100, 2, false, *renderer));
    // NaN needs its own case, because a plain test for a size of zero or less is false for it.
    EXPECT_FALSE(ModelPreviewStage::renderSnapshot(*model, 100, NAN, 2, false, *renderer));
    auto image = ModelPreviewStage::renderSnapshot(*model, 200, 100, 2, false, *renderer);
    ASSERT_TRUE(image);
    // Sizes are asked for in points and multiplied by the scale: 200 by 100 at scale 2 gives 400
    // by 200 pixels, while the point size stays as requested.
    EXPECT_EQ(image->width, 400);
    EXPECT_EQ(image->height, 200);
    EXPECT_EQ(image->pointWidth(), 200);
    EXPECT_EQ(image->pointHeight(), 100);
    const auto centre = image->pixel(200, 100);
    EXPECT_EQ(centre[3], 255);
    EXPECT_GT(centre[0] + centre[1] + centre[2], 60);  // lit, not black
    // The backdrop: opaque grey, lighter at the top.
    for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, 199}, {399, 199}}) {
        const auto p = image->pixel(x, y);
        EXPECT_EQ(p[3], 255);
        EXPECT_EQ(p[0], p[1]);
    }
    EXPECT_GT(image->pixel(0, 0)[0], image->pixel(0, 199)[0]);
}

TEST_F(ModelPreviewStageRendering, TheDramaticRigIsDarkerThanTheSoftOne) {
    for (auto lighting : {ModelPreviewPayload::Lighting::blinn, ModelPreviewPayload::Lighting::physicallyBased}) {
        ModelPreviewPayload::Material material;
        material.lighting = lighting;
        auto model = *ModelPreviewModel::make(cubePayload(material), ModelPreviewLimits::standard());
        double brightness[2];
        int i = 0;
        // The order fixes the indices used below: brightness[0] is the dramatic rig and
        // brightness[1] the soft one.
        for (auto rig : {ModelPreviewLighting::dramatic, ModelPreviewLighting::soft}) {
            ModelPreviewStage stage(*model, orbitFor(*model), rig, false);
            auto image = renderer->snapshot(withoutBackdrop(stage), *stage.cameraNode(), 128, 128, 4);
            ASSERT_TRUE(image);
            brightness[i++] = coveredBrightness(*image);
        }
        // Rules out an empty or black picture, which would pass the comparison below without
        // showing anything about the rigs.
        EXPECT_GT(brightness[0], 0);
        EXPECT_LT(brightness[0], brightness[1]) << int(lighting);
    }
}

TEST_F(ModelPreviewStageRendering, ConstantMaterialsShowTheirColourUnlitAndTransparentOnesLetTheBackgroundThrough) {
    ModelPreviewPayload::Material material;
    material.lighting = ModelPreviewPayload::Lighting::constant;
    auto model = *ModelPreviewModel::make(cubePayload(material), ModelPreviewLimits::standard());
    auto image = ModelPreviewStage::renderSnapshot(*model, 64, 64, 1, true, *renderer);
    ASSERT_TRUE(image);
    auto centre = image->pixel(32, 32);
    // No light may change the colour, so 0.8 arrives as 204 in the picture.
    EXPECT_NEAR(centre[0], 0.8 * 255, 2);
    EXPECT_EQ(centre[3], 255);

    auto seeThrough = cubePayload(material);
    // Set after cubePayload returns, because that function overwrites the colour of the material
    // it is given.
    seeThrough.materials[0].color[3] = 0.5f;
    // Without this the back faces would not count and the alpha would be one layer's half instead
    // of the two layers' total.
    seeThrough.materials[0].isDoubleSided = true;
    model = *ModelPreviewModel::make(seeThrough, ModelPreviewLimits::standard());
    ModelPreviewStage stage(*model, orbitFor(*model), ModelPreviewLighting::studio, true);
    // Drawn directly and without the backdrop, since an opaque backdrop would bring every pixel's
    // alpha to 255. Two half layers give 0.5 + 0.5 * 0.5 = 0.75, about 191.
    image = renderer->snapshot(withoutBackdrop(stage), *stage.cameraNode(), 64, 64, 4);
    ASSERT_TRUE(image);
    // Front and back faces, each half covering: three quarters in all.
    EXPECT_NEAR(image->pixel(32, 32)[3], 0.75 * 255, 3);
}

// Vertex colours tint an untextured material: a white cube whose vertices are red shows red.
TEST_F(ModelPreviewStageRendering, VertexColoursTintTheMaterial) {
    auto payload = cubePayload();
    // White leaves the tint unchanged. Colours are four bytes per vertex, so the eight corners
    // take 32.
    payload.materials[0].color = {1, 1, 1, 1};
    for (int v = 0; v < 8; ++v) payload.meshes[0].colors.insert(payload.meshes[0].colors.end(), {220, 30, 30, 255});
    auto model = ModelPreviewModel::make(payload, ModelPreviewLimits::standard());
    ASSERT_TRUE(model);
    auto image = ModelPreviewStage::renderSnapshot(**model, 64, 64, 1, false, *renderer);
    ASSERT_TRUE(image);
    const auto centre = image->pixel(32, 32);
    // The cube is lit, so its exact red is not fixed. The test asks only that red leads green and
    // blue by a clear margin.
    EXPECT_GT(centre[0], centre[1] + 60);
    EXPECT_GT(centre[0], centre[2] + 60);
    // The same cube without colours stays grey.
    const auto plain = ModelPreviewStage::renderSnapshot(*cube(), 64, 64, 1, false, *renderer);
    ASSERT_TRUE(plain);
    EXPECT_NEAR(plain->pixel(32, 32)[0], plain->pixel(32, 32)[1], 2);
}

// A texture read outside [0, 1] follows its material's wrap: every vertex of a cube reads u = 1.25 of a
// red-then-green texture, which repeats to red, clamps and mirrors to green, and is black past the edge.
TEST_F(ModelPreviewStageRendering, TexturesWrapAsTheirMaterialSays) {
    using Wrap = ModelPreviewPayload::Wrap;
    struct Case {
        Wrap wrap;
        std::array<int, 3> colour;  // rough sRGB
    };
    for (const Case& c : {Case{Wrap::repeat, {255, 0, 0}}, Case{Wrap::clamp, {0, 255, 0}}, Case{Wrap::mirror, {0, 255, 0}},
                          Case{Wrap::black, {0, 0, 0}}}) {
        SCOPED_TRACE(static_cast<int>(c.wrap));
        ModelPreviewPayload::Material material;
        // Unlit, so the texel's colour reaches the picture without shading and can be compared
        // directly.
        material.lighting = ModelPreviewPayload::Lighting::constant;
        material.texture = 0;
        material.wrapS = c.wrap;
        material.wrapT = c.wrap;
        auto payload = cubePayload(material);
        // White, so that the material's colour does not darken the texture.
        payload.materials[0].color = {1, 1, 1, 1};
        payload.textures.push_back({.width = 2, .height = 1, .pixels = {255, 0, 0, 255, 0, 255, 0, 255}});
        // 1.25 repeats to 0.25 and mirrors to 0.75, the centres of the red and green texels, so
        // filtering does not mix the two. Clamping stops at the green edge. Since all vertices
        // share one coordinate, each pixel reads the same spot.
        for (int v = 0; v < 8; ++v) payload.meshes[0].texcoords.insert(payload.meshes[0].texcoords.end(), {1.25f, 0.5f});
        auto model = ModelPreviewModel::make(payload, ModelPreviewLimits::standard());
        ASSERT_TRUE(model);
        auto image = ModelPreviewStage::renderSnapshot(**model, 64, 64, 1, false, *renderer);
        ASSERT_TRUE(image);
        const auto centre = image->pixel(32, 32);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(centre[static_cast<std::size_t>(k)], c.colour[static_cast<std::size_t>(k)], 12) << k;
    }
}

// One triangle drawn over itself thousands of times passes every payload limit but would hold a software
// renderer for minutes: the frame is refused, by count, before anything is drawn.
TEST_F(ModelPreviewStageRendering, AModelThatWouldShadeTooManyFragmentsIsRefusedWithAClearError) {
    ModelPreviewPayload bomb;
    ModelPreviewPayload::Mesh mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // 15000 indices over only three vertices: the payload stays small while the work per pixel
    // grows with each copy.
    for (int copy = 0; copy < 5000; ++copy) mesh.indices.insert(mesh.indices.end(), {0, 1, 2});
    bomb.meshes.push_back(mesh);
    auto model = ModelPreviewModel::make(bomb, ModelPreviewLimits::standard());
    ASSERT_TRUE(model);
    ModelPreviewStage stage(**model, orbitFor(**model), ModelPreviewLighting::studio, false);
    // The view has 10000 pixels, so at 64 times that the bound is 640000 fragments. Spread over
    // 5000 copies, a triangle covering more than 128 pixels is enough to pass it.
    EXPECT_GT(ViewerRenderer::estimatedFragments(stage.scene(), *stage.cameraNode(), 100, 100),
              ViewerRenderer::maxOverdraw * 100 * 100);
    auto image = ModelPreviewStage::renderSnapshot(**model, 100, 100, 1, false, *renderer);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), ViewerDrawError::tooCostly);
    EXPECT_EQ(describe(image.error()), "too costly to draw: the model would shade more than 64 times the view's pixels");

    // A closed model shades about its front faces once.
    const auto plain = cube();
    ModelPreviewStage cubeStage(*plain, orbitFor(*plain), ModelPreviewLighting::studio, false);
    const double cubeFragments = ViewerRenderer::estimatedFragments(cubeStage.scene(), *cubeStage.cameraNode(), 100, 100);
    // The cube must count for more than a tenth of the view and less than the whole of it, so the
    // estimate refuses the stack above without coming near to refusing ordinary models.
    EXPECT_GT(cubeFragments, 100 * 100 / 10);
    EXPECT_LT(cubeFragments, 100 * 100);
}

// A white cube and a cube textured with a blue and cream checker, as a preview shows them: the model
// neither washed out nor murky, and standing out from the backdrop, in both appearances. A dark rough
// cube (charcoal, as many printed parts and scanned objects are) stands out too, the dark appearance
// being the hard case.
TEST_F(ModelPreviewStageRendering, WhiteAndTexturedModelsAreExposedWithinABandAndStandOutFromTheBackdrop) {
    auto dark = cubePayload();
    // Replaces the whole material, lighting included, unlike the white and textured cubes, which
    // keep the default lighting and change only colour or texture.
    dark.materials[0] = {.color = {0.12f, 0.12f, 0.12f, 1}, .metalness = 0, .roughness = 1,
                         .lighting = ModelPreviewPayload::Lighting::physicallyBased};
    auto white = cubePayload();
    white.materials[0].color = {1, 1, 1, 1};
    auto textured = cubePayload();
    textured.materials[0].color = {1, 1, 1, 1};
    textured.materials[0].texture = 0;
    ModelPreviewPayload::Texture checker{.width = 8, .height = 8, .pixels = {}};
    for (int i = 0; i < 64; ++i) {
        // Column plus row, odd for blue: texel 1 and texel 8 are blue, texel 0 and texel 9 are
        // cream.
        const bool blue = (i % 8 + i / 8) % 2;
        const std::array<std::uint8_t, 4> texel = blue ? std::array<std::uint8_t, 4>{60, 110, 200, 255}
                                                       : std::array<std::uint8_t, 4>{250, 248, 235, 255};
        checker.pixels.insert(checker.pixels.end(), texel.begin(), texel.end());
    }
    textured.textures.push_back(checker);
    auto& mesh = textured.meshes[0];
    for (std::size_t v = 0; v < mesh.positions.size(); v += 3) {
        // Adding x and z lets one coordinate per shared corner spread the checker over all four
        // upright sides. u runs from -0.5 to 1.5, so it leaves [0, 1] and depends on the
        // material's wrap.
        mesh.texcoords.push_back(mesh.positions[v] + mesh.positions[v + 2] + 0.5f);
        mesh.texcoords.push_back(mesh.positions[v + 1] + 0.5f);
    }
    // Weighs the stored bytes with the Rec. 709 factors and scales to 0 to 1, without converting
    // to linear light first.
    auto luma = [](std::array<std::uint8_t, 4> p) { return (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255; };
    // Keeps the dark cube's full roughness and lighting, so the two differ in colour alone.
    auto grey = dark;
    grey.materials[0].color = {0.5f, 0.5f, 0.5f, 1};
    for (const auto& [name, payload] : {std::pair{"white", white}, std::pair{"textured", textured}, std::pair{"dark", dark},
                                        std::pair{"mid-grey", grey}}) {
        // The dark and mid-grey cubes are exempt from the exposure band and need only stand out.
        // name is a character pointer, so std::string is used to compare the text.
        const bool exposedInBand = name == std::string("white") || name == std::string("textured");
        auto model = ModelPreviewModel::make(payload, ModelPreviewLimits::standard());
        ASSERT_TRUE(model) << name;
        for (bool isDark : {false, true}) {
            ModelPreviewStage stage(**model, ModelPreviewOrbit((*model)->radius(), 35, 1), ModelPreviewLighting::studio,
                                    isDark);
            auto picture = renderer->snapshot(stage.scene(), *stage.cameraNode(), 160, 160, 4);
            // The same scene without its backdrop tells the model's pixels from the backdrop's.
            ViewerScene bare = stage.scene();
            bare.backdrop.reset();
            // Same camera and size as the picture above, so a pixel in one corresponds to the same
            // pixel in the other.
            auto coverage = renderer->snapshot(bare, *stage.cameraNode(), 160, 160, 4);
            ASSERT_TRUE(picture && coverage);
            // Inside this block model and white hide the outer model and payload: they are a
            // brightness sum and a count of pure white pixels.
            double model = 0, backdrop = 0;
            int modelPixels = 0, backdropPixels = 0, white = 0;
            for (std::int64_t y = 0; y < 160; ++y)
                for (std::int64_t x = 0; x < 160; ++x) {
                    const auto p = picture->pixel(x, y);
                    EXPECT_EQ(p[3], 255) << "the picture is opaque";
                    const auto covered = coverage->pixel(x, y)[3];
                    // Pixels partly covered at the model's edge mix both and are counted on
                    // neither side.
                    if (covered == 255) {
                        model += luma(p);
                        ++modelPixels;
                        white += p[0] == 255 && p[1] == 255 && p[2] == 255;
                    } else if (covered == 0) {
                        backdrop += luma(p);
                        ++backdropPixels;
                    }
                }
            // Of 25600 pixels, more than 3200 must be model and more than 6400 backdrop. These
            // checks come before the divisions below, so neither count can be zero there.
            ASSERT_GT(modelPixels, 160 * 160 / 8);
            ASSERT_GT(backdropPixels, 160 * 160 / 4);
            model /= modelPixels;
            backdrop /= backdropPixels;
            const std::string where = std::string(name) + (isDark ? " dark" : " light");
            if (exposedInBand) {
                EXPECT_GT(model, 0.35) << where;
                EXPECT_LT(model, 0.85) << where;
            }
            // Integer division: with 5000 model pixels at most 49 may be pure white, just under
            // one percent.
            EXPECT_LT(white, modelPixels / 100) << where << ": clipped to white";
            // The difference counts in either direction, so a model may be lighter or darker than
            // its backdrop. 0.15 is about 38 steps of 255.
            EXPECT_GT(std::abs(model - backdrop), 0.15) << where << ": model " << model << ", backdrop " << backdrop;
        }
    }
}

// A binary STL box whose facets all carry the normal (0, 0, 0), as some exporters write them, is shaded like
// the same box with its true normals: each visible face in its own shade, not one flat silhouette.
TEST_F(ModelPreviewStageRendering, AnStlWhoseNormalsAreAllZeroIsShadedByItsFaces) {
    TemporaryFolder folder("bw-zero-normals");
    const auto write = [&](const char* name, bool withNormals) {
        // The 80-byte header is blank, so it does not begin with "solid" as a text STL does. With
        // the count and 12 facets of 50 bytes the file comes to 684 bytes.
        std::vector<std::uint8_t> bytes(80, ' ');
        const auto put = [&](const void* data, std::size_t size) {
            bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
        };
        const auto payload = cubePayload();
        const auto& mesh = payload.meshes[0];
        const auto count = static_cast<std::uint32_t>(mesh.indices.size() / 3);
        put(&count, 4);
        for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
            float corners[9];
            // STL facets share no vertices, so each corner's three floats are copied out through
            // its index.
            for (std::size_t k = 0; k < 3; ++k) std::memcpy(corners + 3 * k, &mesh.positions[3 * mesh.indices[t + k]], 12);
            const Float3 a{corners[0], corners[1], corners[2]}, b{corners[3], corners[4], corners[5]},
                c{corners[6], corners[7], corners[8]};
            // The corners run counter-clockwise seen from outside, so this cross product points
            // outward. Only the normal differs between the two files.
            const Float3 n = withNormals ? Float3::cross(b - a, c - a).normalizedOr({0, 1, 0}) : Float3{0, 0, 0};
            const float normal[3] = {n.x, n.y, n.z};
            put(normal, 12);
            put(corners, 36);
            put("\0\0", 2);
        }
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the path is returned and imported.
        std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
        return folder / name;
    };
    const auto picture = [&](const std::filesystem::path& file) {
        auto payload = ModelPreviewImporter::importPayload(file, ModelPreviewLimits::standard());
        // EXPECT is used because the ASSERT macros return without a value, which a lambda that
        // returns an Image cannot do.
        EXPECT_TRUE(payload);
        auto model = ModelPreviewModel::make(*payload, ModelPreviewLimits::standard());
        EXPECT_TRUE(model);
        ModelPreviewStage stage(**model, orbitFor(**model), ModelPreviewLighting::studio, false);
        auto image = renderer->snapshot(withoutBackdrop(stage), *stage.cameraNode(), 96, 96, 4);
        EXPECT_TRUE(image);
        return *image;
    };
    const Image zero = picture(write("zero.stl", false));
    const Image true_ = picture(write("true.stl", true));
    // The covered pixels' brightness: the faces differ, as they do with the file's true normals.
    int darkest = 765, lightest = 0, differing = 0;
    for (std::int64_t y = 0; y < 96; ++y)
        for (std::int64_t x = 0; x < 96; ++x) {
            const auto p = zero.pixel(x, y), q = true_.pixel(x, y);
            // Counts channels, not pixels, and includes alpha. It comes before the coverage test
            // so that a difference in outline counts too.
            for (std::size_t k = 0; k < 4; ++k) differing += std::abs(p[k] - q[k]) > 3;
            if (p[3] < 255) continue;
            darkest = std::min(darkest, p[0] + p[1] + p[2]);
            lightest = std::max(lightest, p[0] + p[1] + p[2]);
        }
    // A gap of more than 120 in the summed channels, or 40 per channel on average, between the
    // darkest and lightest covered pixels.
    EXPECT_GT(lightest - darkest, 3 * 40) << "one flat shade";
    // At most 91 of the 36864 channel values may be off by more than 3, which leaves room for a
    // few edge pixels but not for a face in another shade.
    EXPECT_LT(differing, 96 * 96 / 100) << "unlike the box with its true normals";
}

}  // namespace
}  // namespace bw
