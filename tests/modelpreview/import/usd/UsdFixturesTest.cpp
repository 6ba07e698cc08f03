// The shared sample files, with the counts verified by reading them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "modelpreview/import/ModelPreviewImporter.h"

namespace bw {
namespace {

// Beside the checkout, unless BW_USD_FIXTURES names them elsewhere (a worktree sits one level deeper).
const std::filesystem::path fixtures = std::getenv("BW_USD_FIXTURES") ? std::getenv("BW_USD_FIXTURES") : BW_USD_FIXTURES;

TEST(UsdFixtures, ImportWithTheirCounts) {
    if (!std::filesystem::is_directory(fixtures)) GTEST_SKIP() << "no shared fixtures at " << fixtures;
    struct Case {
        const char* file;
        std::size_t meshes;
        std::int64_t triangles;
        std::size_t materials;
        std::size_t textures;
    };
    const std::vector<Case> cases{
        {"simpleMaterial.usdz", 1, 2, 1, 1},       // crate 0.9.0 in a package, a packaged PNG
        {"RiggedSimple.usdz", 1, 188, 1, 0},       // crate 0.8.0, lookup-table floats
        {"top.geom.usd", 1, 340, 1, 0},            // crate 0.4.0, time samples only
        {"Ball.maya.usd", 1, 760, 1, 0},           // crate 0.7.0, render-only material: display colour
        {"primvar_interpolation.usda", 7, 28, 3, 0},
        {"geomsubset-material-001.usda", 3, 18, 3, 0},
    };
    for (const auto& c : cases) {
        const auto payload = ModelPreviewImporter::importPayload(fixtures / c.file, ModelPreviewLimits::standard());
        ASSERT_TRUE(payload) << c.file;
        std::int64_t triangles = 0;
        for (const auto& mesh : payload->meshes) triangles += mesh.triangleCount();
        EXPECT_EQ(payload->meshes.size(), c.meshes) << c.file;
        EXPECT_EQ(triangles, c.triangles) << c.file;
        EXPECT_EQ(payload->materials.size(), c.materials) << c.file;
        EXPECT_EQ(payload->textures.size(), c.textures) << c.file;
    }
    // The first-generation crate holds no geometry: it reads, and the model is empty.
    const auto empty = ModelPreviewImporter::importPayload(fixtures / "test.usdc", ModelPreviewLimits::standard());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), ModelPreviewImportError::emptyModel);
}

TEST(UsdFixtures, DetailsTheFilesCarry) {
    if (!std::filesystem::is_directory(fixtures)) GTEST_SKIP() << "no shared fixtures at " << fixtures;
    const auto limits = ModelPreviewLimits::standard();
    // The packaged texture is the 860 x 289 logo, scaled to the largest texture side.
    const auto logo = ModelPreviewImporter::importPayload(fixtures / "simpleMaterial.usdz", limits);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->textures[0].width, 860);
    EXPECT_EQ(logo->textures[0].height, 289);
    EXPECT_FLOAT_EQ(logo->materials[0].roughness, 0.4f);
    EXPECT_FALSE(logo->meshes[0].texcoords.empty());
    // Ball: indexed face-varying texture coordinates; doubleSided reaches its display-colour material.
    const auto ball = ModelPreviewImporter::importPayload(fixtures / "Ball.maya.usd", limits);
    ASSERT_TRUE(ball);
    EXPECT_FALSE(ball->meshes[0].texcoords.empty());
    EXPECT_TRUE(ball->materials[0].isDoubleSided);
    // It is subdivided, so it takes generated normals, although its coordinates have their own index.
    EXPECT_EQ(ball->meshes[0].normals.size(), static_cast<std::size_t>(ball->meshes[0].vertexCount() * 3));
}

}  // namespace
}  // namespace bw
