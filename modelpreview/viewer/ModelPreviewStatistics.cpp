/*
 * Measures a model by starting from an inside-out box and widening it point by point. A payload is
 * read vertex by vertex from its raw positions, while a node tree is measured through each
 * geometry's own bounding box, carried into the space of the node asked about. Both ways give no
 * result if the box is still inside out on some axis at the end, so a returned box has its minimum
 * at or below its maximum.
 */
#include "modelpreview/viewer/ModelPreviewStatistics.h"

#include <limits>

namespace bw {

namespace {

constexpr float largest = std::numeric_limits<float>::max();

// Comparisons with NaN are false, so a NaN component never replaces a bound.
void widen(ModelPreviewStatistics& statistics, Float3 p) {
    // Six separate tests, not else-ifs: the first point, say x = 2, must become both the minimum
    // and the maximum.
    if (p.x < statistics.boundsMin.x) statistics.boundsMin.x = p.x;
    if (p.y < statistics.boundsMin.y) statistics.boundsMin.y = p.y;
    if (p.z < statistics.boundsMin.z) statistics.boundsMin.z = p.z;
    if (p.x > statistics.boundsMax.x) statistics.boundsMax.x = p.x;
    if (p.y > statistics.boundsMax.y) statistics.boundsMax.y = p.y;
    if (p.z > statistics.boundsMax.z) statistics.boundsMax.z = p.z;
}

// The minimum starts at the largest float and the maximum at its negative, so the first finite
// point replaces both.
ModelPreviewStatistics emptyBounds() {
    ModelPreviewStatistics statistics;
    statistics.boundsMin = {largest, largest, largest};
    statistics.boundsMax = {-largest, -largest, -largest};
    return statistics;
}

// False while an axis has never been widened, for example when every x was NaN, even if y and z
// are good.
bool ordered(const ModelPreviewStatistics& s) {
    return !(s.boundsMin.x > s.boundsMax.x || s.boundsMin.y > s.boundsMax.y || s.boundsMin.z > s.boundsMax.z);
}

}  // namespace

std::optional<ModelPreviewStatistics> ModelPreviewStatistics::of(const ModelPreviewPayload& payload) {
    if (payload.meshes.empty()) return std::nullopt;
    auto statistics = emptyBounds();
    for (const auto& mesh : payload.meshes) {
        statistics.vertexCount += mesh.vertexCount();
        statistics.triangleCount += mesh.triangleCount();
        const auto& p = mesh.positions;
        // Stops before an incomplete triple: with 7 floats, points start at 0 and 3 and the last
        // float is ignored.
        for (std::size_t i = 0; i + 2 < p.size(); i += 3) widen(statistics, {p[i], p[i + 1], p[i + 2]});
    }
    if (statistics.vertexCount == 0 || !ordered(statistics)) return std::nullopt;
    statistics.meshCount = std::int64_t(payload.meshes.size());
    return statistics;
}

std::optional<ModelPreviewStatistics> ModelPreviewStatistics::measure(const ViewerNode& node) {
    auto statistics = emptyBounds();
    node.enumerateHierarchy([&](const ViewerNode& visited) {
        if (!visited.geometry) return;
        const ViewerGeometry& geometry = *visited.geometry;
        statistics.meshCount += 1;
        statistics.vertexCount += geometry.vertexCount();
        for (const auto& element : geometry.elements)
            if (element.primitive == ViewerGeometryElement::Primitive::triangles)
                statistics.triangleCount += element.primitiveCount();
        // A geometry without a box has already been counted by now; it just doesn't widen the
        // bounds.
        auto box = geometry.boundingBox();
        if (!box) return;
        const auto [low, high] = *box;
        // Bits 0, 1 and 2 of the number pick the high x, y and z, so corner 5 is high x, low y,
        // high z. All eight are needed because a rotation can make any of them the outermost.
        for (int corner = 0; corner < 8; ++corner) {
            const Float3 p{corner & 1 ? high.x : low.x, corner & 2 ? high.y : low.y, corner & 4 ? high.z : low.z};
            widen(statistics, visited.convertPosition(p, &node));
        }
    });
    if (statistics.meshCount == 0 || !ordered(statistics)) return std::nullopt;
    return statistics;
}

}  // namespace bw
