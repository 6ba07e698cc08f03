/*
 * Pins the rules by which a file name and a MIME type become a preview extension, how a path
 * splits into extension and rest, the numbers of the standard limits, and the texts and ordinals
 * of the import errors. The tests compare exact results, mostly row by row from a table, so a
 * changed rule needs a changed row here. They share no state and can run in any order.
 */
#include "modelpreview/ModelPreviewFormat.h"
#include "modelpreview/ModelPreviewImportError.h"
#include "modelpreview/ModelPreviewLimits.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

using std::nullopt;
using Text = std::optional<std::string>;

TEST(ModelPreviewFormat, FileExtensionFromNameAndMimeType) {
    struct Case {
        Text fileName;
        Text mimeType;
        // nullopt stands for a file that can't be previewed; both assertions in the loop read this
        // column.
        Text expected;
    };
    const Case cases[] = {
        {"Scene.USDZ", nullopt, "usdz"},
        {"scene.obj", "model/stl", "obj"},               // the name's extension wins
        {"scene.zip", "model/vnd.usdz+zip", nullopt},    // an unsupported extension ends the search
        {"scene", "MODEL/OBJ", "obj"},                   // no extension: MIME type, case-insensitively
        {"scene", "model/obj; charset=utf-8", nullopt},  // parameters are not removed
        {"scene", " model/obj", nullopt},                // nor blanks
        {nullopt, "application/sla", "stl"},
        {nullopt, nullopt, nullopt},
        {"scene", nullopt, nullopt},
        {"archive.tar.gz", nullopt, nullopt},
        {"dir/model.PlY", nullopt, "ply"},
        {"dir.obj/model", "model/ply", "ply"},           // only the last component has an extension
        {"scene.obj/", nullopt, "obj"},                  // trailing slashes are ignored
        {".obj", "model/stl", "stl"},                    // a leading dot starts no extension
        {"scene.", "model/usd", "usd"},                  // nor a trailing one
        {"", "model/x.stl-ascii", "stl"},
        {"scene.usdc", nullopt, "usdc"},
        {"scene.usda", nullopt, "usda"},
        {nullopt, "model/vnd.pixar.usd", "usd"},
        {nullopt, "model/usd", "usd"},
        {nullopt, "model/x.stl-binary", "stl"},
        {nullopt, "model/stl", "stl"},
        {nullopt, "application/vnd.ms-pki.stl", "stl"},
        {nullopt, "application/vnd.ms-p\xE2\x84\xAAi.stl", "stl"},  // Kelvin sign lower-cases to k
        {nullopt, "model/ply", "ply"},
        {nullopt, "application/ply", "ply"},
        {nullopt, "model/usda", nullopt},                // no MIME type maps to usda or usdc
        {nullopt, "", nullopt},
    };
    for (const Case& c : cases) {
        // A missing text prints as a placeholder and an empty one as nothing, which keeps those
        // rows apart in a failure message.
        SCOPED_TRACE(c.fileName.value_or("<none>") + " | " + c.mimeType.value_or("<none>"));
        EXPECT_EQ(ModelPreviewFormat::fileExtension(c.fileName, c.mimeType), c.expected);
        // canPreview must say yes exactly where fileExtension finds something, so it needs no
        // expected value of its own.
        EXPECT_EQ(ModelPreviewFormat::canPreview(c.fileName, c.mimeType), c.expected.has_value());
    }
}

// Only the last dot of the last component splits, and only with text on both sides:
// "/scratch..tiff" gives "tiff" and keeps the other dot. A path without an extension comes back
// unchanged, while cutting one also drops trailing slashes and collapses double ones.
TEST(ModelPreviewFormat, PathExtensionRules) {
    struct Case {
        const char* path;
        const char* extension;
        const char* deleted;
    };
    const Case cases[] = {
        {"scene.tar.gz", "gz", "scene.tar"},
        {"a:b/c.obj", "obj", "a:b/c"},
        {".obj", "", ".obj"},
        {"scene.", "", "scene."},
        {".", "", "."},
        {"..", "", ".."},
        {"", "", ""},
        {"/", "", "/"},
        {"dir//scene.obj//", "obj", "dir/scene"},
        {"x.y/z", "", "x.y/z"},
        {"/scratch..tiff", "tiff", "/scratch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ModelPreviewFormat::pathExtension(c.path), c.extension);
        EXPECT_EQ(ModelPreviewFormat::deletingPathExtension(c.path), c.deleted);
    }
}

// The file size is 64 MiB (64 * 1,048,576) and the texture bytes are 48 MiB. The extractor tests
// write the mesh, material and triangle limits out as numbers, so a new value here has to be
// carried over there.
TEST(ModelPreviewLimits, StandardPreset) {
    const ModelPreviewLimits standard = ModelPreviewLimits::standard();
    EXPECT_EQ(standard.maxFileSize, 67'108'864);
    EXPECT_EQ(standard.maxMeshes, 4'096);
    EXPECT_EQ(standard.maxMaterials, 1'024);
    EXPECT_EQ(standard.maxTextures, 32);
    EXPECT_EQ(standard.maxVertices, 1'500'000);
    EXPECT_EQ(standard.maxTriangles, 2'000'000);
    EXPECT_EQ(standard.maxTextureDimension, 1'024);
    EXPECT_EQ(standard.maxTextureBytes, 50'331'648);
}

TEST(ModelPreviewImportError, CaseNamesAreTheWireTexts) {
    const std::pair<ModelPreviewImportError, const char*> cases[] = {
        {ModelPreviewImportError::unsupportedFormat, "unsupportedFormat"},
        {ModelPreviewImportError::tooLarge, "tooLarge"},
        {ModelPreviewImportError::emptyModel, "emptyModel"},
        {ModelPreviewImportError::tooComplex, "tooComplex"},
        {ModelPreviewImportError::notSandboxed, "notSandboxed"},
        {ModelPreviewImportError::failed, "failed"},
    };
    // The rows must stand in the order of the enum, counted from 0: a case inserted in the middle
    // shifts the later ordinals and fails here.
    int ordinal = 0;
    for (auto [error, name] : cases) {
        EXPECT_EQ(caseName(error), name);
        EXPECT_EQ(static_cast<int>(error), ordinal++);
    }
}

}  // namespace
}  // namespace bw
