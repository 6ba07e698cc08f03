// Size and complexity limits of one model: applied by the service while copying and extracting, and by
// the client again while decoding.
#pragma once

#include <cstdint>

namespace bw {

struct ModelPreviewLimits {
    std::int64_t maxFileSize = 0;
    std::int64_t maxMeshes = 0;
    std::int64_t maxMaterials = 0;
    std::int64_t maxTextures = 0;
    std::int64_t maxVertices = 0;
    std::int64_t maxTriangles = 0;
    std::int64_t maxTextureDimension = 0;
    // Width x height x 4, summed over all textures.
    std::int64_t maxTextureBytes = 0;

    // The preset that the service uses for every request and the client normally decodes against.
    static ModelPreviewLimits standard() {
        return ModelPreviewLimits{
            .maxFileSize = 67'108'864,
            .maxMeshes = 4'096,
            .maxMaterials = 1'024,
            .maxTextures = 32,
            .maxVertices = 1'500'000,
            .maxTriangles = 2'000'000,
            .maxTextureDimension = 1'024,
            .maxTextureBytes = 50'331'648,
        };
    }

    bool operator==(const ModelPreviewLimits&) const = default;
};

}  // namespace bw
