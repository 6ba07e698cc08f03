// Counts and bounding box of a model: of a payload, or measured from any node tree.
#pragma once

#include <cstdint>
#include <optional>

#include "modelpreview/Float3.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "modelpreview/viewer/ViewerScene.h"

namespace bw {

struct ModelPreviewStatistics {
    std::int64_t meshCount = 0;
    std::int64_t vertexCount = 0;
    std::int64_t triangleCount = 0;
    Float3 boundsMin;
    Float3 boundsMax;

    Float3 dimensions() const { return boundsMax - boundsMin; }
    Float3 center() const { return (boundsMin + boundsMax) * 0.5f; }
    // Half the box's diagonal.
    float radius() const { return dimensions().length() * 0.5f; }

    // None without meshes or vertices. NaN coordinates are passed over.
    static std::optional<ModelPreviewStatistics> of(const ModelPreviewPayload& payload);
    // Every node of the tree with a geometry counts as a mesh; only triangle elements count triangles;
    // bounds are in `node`'s own space. None without geometry.
    static std::optional<ModelPreviewStatistics> measure(const ViewerNode& node);

    bool operator==(const ModelPreviewStatistics&) const = default;
};

}  // namespace bw
