// A decoded payload made ready for the viewer: validated again, one node per mesh with its geometry
// and material, the whole model centred on the origin, with its statistics. Stages and snapshots
// place clones of its content, which share the geometry and material data.
#pragma once

#include <memory>
#include <vector>

#include "modelpreview/ModelPreviewLimits.h"
#include "modelpreview/ModelPreviewPayload.h"
#include "platform/Image.h"
#include "modelpreview/viewer/ModelPreviewStatistics.h"
#include "modelpreview/viewer/ViewerScene.h"
#include "platform/Expected.h"

namespace bw {

class ModelPreviewModel {
public:
    // Fails with the payload's validation error, or `empty` when it yields no statistics.
    static Expected<std::shared_ptr<const ModelPreviewModel>, ModelPreviewPayloadError> make(
        const ModelPreviewPayload& payload, const ModelPreviewLimits& limits);

    // In payload coordinates, before centring.
    const ModelPreviewStatistics& statistics() const { return statistics_; }
    // The statistics' radius when it is finite and above 0, else 1.
    float radius() const;
    // The mean linear luminance of the model's base colours (material colour, times its texture's mean
    // and its vertex colours' mean), weighted by triangles: how light the model looks under any light.
    float surfaceLuminance() const { return surfaceLuminance_; }
    // A clone of the content: new nodes sharing geometries and materials. The model's own nodes
    // are never handed out.
    std::shared_ptr<ViewerNode> makeContentNode() const { return content_->clone(); }

    static std::shared_ptr<const ViewerGeometry> makeGeometry(const ModelPreviewPayload::Mesh& mesh);
    static std::shared_ptr<const ViewerMaterial> makeMaterial(
        const ModelPreviewPayload::Material& material, const std::vector<std::shared_ptr<const Image>>& textures);
    // Area-weighted face normals summed per vertex; (0, 1, 0) where they cancel or none touch.
    static std::vector<float> generatedNormals(const std::vector<float>& positions,
                                               const std::vector<std::uint32_t>& indices);

private:
    ModelPreviewModel(ModelPreviewStatistics statistics, std::shared_ptr<ViewerNode> content, float surfaceLuminance)
        : statistics_(statistics), content_(std::move(content)), surfaceLuminance_(surfaceLuminance) {}

    ModelPreviewStatistics statistics_;
    std::shared_ptr<ViewerNode> content_;
    float surfaceLuminance_;
};

}  // namespace bw
