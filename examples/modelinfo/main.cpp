// Imports one model file under the standard limits and prints what the extractor made of it.
#include <cstdio>
#include <cstring>
#include <string>

#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/import/ModelPreviewImporter.h"

// Runs the importer on one path in this process and turns the payload it returns, and the notes it
// fills in on the way, into a text report on standard output. The notes are printed before the
// result is tested, so a failed import still shows what was left out. A usage error returns 2, a
// failed import 1 and a full report 0.
int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it is there.
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: bw-modelinfo MODEL-FILE (.usdz, .usd, .usda, .usdc, .obj, .stl, .ply)\n");
        return 2;
    }
    const auto limits = bw::ModelPreviewLimits::standard();
    bw::ModelPreviewImporter::ImportNotes notes;
    auto payload = bw::ModelPreviewImporter::importPayload(argv[1], limits, notes);
    for (const auto& skipped : notes.skipped) std::printf("not followed: %s\n", skipped.c_str());
    for (const auto& library : notes.missingLibraries) std::printf("material library not found: %s\n", library.c_str());
    for (const auto& texture : notes.extraction.unopenedTextures) std::printf("texture not opened: %s\n", texture.c_str());
    if (!payload) {
        const auto name = bw::caseName(payload.error());
        // The name is printed by its length, so it needs no closing zero byte. The string made by
        // adding the bracket lives until printf returns, which keeps its c_str() valid for the
        // call.
        std::printf("%s: import failed: %.*s%s%s\n", argv[1], static_cast<int>(name.size()), name.data(),
                    notes.reason.empty() ? "" : " (", notes.reason.empty() ? "" : (notes.reason + ")").c_str());
        return 1;
    }
    long long vertices = 0, triangles = 0;
    int withNormals = 0, withTexcoords = 0;
    for (const auto& mesh : payload->meshes) {
        vertices += mesh.vertexCount();
        triangles += mesh.triangleCount();
        // A bool adds as 0 or 1, so this counts the meshes that have at least one normal.
        withNormals += !mesh.normals.empty();
        withTexcoords += !mesh.texcoords.empty();
    }
    std::printf("model:     %s\n", argv[1]);
    std::printf("meshes:    %zu (%d with normals, %d with texture coordinates)\n", payload->meshes.size(), withNormals,
                withTexcoords);
    std::printf("vertices:  %lld\n", vertices);
    std::printf("triangles: %lld\n", triangles);
    std::printf("materials: %zu\n", payload->materials.size());
    for (std::size_t i = 0; i < payload->materials.size(); ++i) {
        const auto& material = payload->materials[i];
        std::printf("  %zu: colour %.3g %.3g %.3g %.3g, metalness %.3g, roughness %.3g, texture %d", i,
                    material.color[0], material.color[1], material.color[2], material.color[3], material.metalness,
                    material.roughness, material.texture);
        // Indexed by the value of Wrap, so the words must stay in the order of that enum.
        static constexpr const char* wraps[] = {"repeat", "clamp", "mirror", "black"};
        if (material.wrapS != bw::ModelPreviewPayload::Wrap::repeat || material.wrapT != bw::ModelPreviewPayload::Wrap::repeat)
            std::printf(", wrap %s %s", wraps[static_cast<int>(material.wrapS)], wraps[static_cast<int>(material.wrapT)]);
        std::printf("\n");
    }
    std::printf("textures:  %zu\n", payload->textures.size());
    for (std::size_t i = 0; i < payload->textures.size(); ++i) {
        std::printf("  %zu: %lld x %lld\n", i, static_cast<long long>(payload->textures[i].width),
                    static_cast<long long>(payload->textures[i].height));
    }
    // The payload is encoded here just to measure it; the bytes are then dropped.
    std::printf("payload:   %zu bytes (BXM3)\n", payload->encoded().size());
    return 0;
}
