/*
 * Estimates drawing cost on the CPU by following the geometry's triangles to the screen. Each
 * vertex is taken to clip space once, then each triangle is clipped against five planes, projected
 * to pixels and measured by its signed area. The sign tells front faces from back faces, which
 * decides whether a culled triangle counts; the absolute areas are summed. Clipping has to come
 * before the division by w, since a point behind the eye would otherwise land mirrored in the
 * view.
 */
#include "modelpreview/viewer/ViewerDrawCost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace bw::ViewerDrawCost {

namespace {

using Clip = std::array<float, 4>;

Clip toClip(const Matrix4& m, const float* p) {
    Clip c{};
    for (int r = 0; r < 4; ++r) c[std::size_t(r)] = m.at(r, 0) * p[0] + m.at(r, 1) * p[1] + m.at(r, 2) * p[2] + m.at(r, 3);
    return c;
}

// Clips a convex polygon in clip space to the side of a plane where distance() is not negative.
template <typename Distance>
std::size_t clipped(std::array<Clip, 9>& polygon, std::size_t count, Distance distance) {
    // Each plane adds at most one vertex to a convex polygon, so a triangle cut by five planes has
    // at most 8 and fits in 9. The tests on kept hold the writes inside the array even if rounding
    // upsets that.
    std::array<Clip, 9> out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Clip& p = polygon[i];
        const Clip& q = polygon[(i + 1) % count];
        const float dp = distance(p), dq = distance(q);
        if (dp >= 0 && kept < out.size()) out[kept++] = p;
        if ((dp >= 0) != (dq >= 0) && kept < out.size()) {
            // The signs differ here, so the divisor isn't zero. With distances 1 and -3, t is 0.25
            // and the cut lies a quarter of the way from p to q.
            const float t = dp / (dp - dq);
            Clip cut{};
            for (std::size_t k = 0; k < 4; ++k) cut[k] = p[k] + (q[k] - p[k]) * t;
            out[kept++] = cut;
        }
    }
    polygon = out;
    return kept;
}

// The triangle's signed area in pixels (counter-clockwise positive) after clipping it to the near plane
// and the four sides of the view; 0 when nothing of it is in view.
double visibleArea(const Clip& a, const Clip& b, const Clip& c, int width, int height) {
    std::array<Clip, 9> polygon{a, b, c};
    std::size_t count = 3;
    // Keeps z >= -w, then x and y within -w to w. There is no far plane, so triangles beyond it
    // still count.
    count = clipped(polygon, count, [](const Clip& p) { return p[2] + p[3]; });
    count = clipped(polygon, count, [](const Clip& p) { return p[3] + p[0]; });
    count = clipped(polygon, count, [](const Clip& p) { return p[3] - p[0]; });
    count = clipped(polygon, count, [](const Clip& p) { return p[3] + p[1]; });
    count = clipped(polygon, count, [](const Clip& p) { return p[3] - p[1]; });
    if (count < 3) return 0;
    std::array<double, 9> x{}, y{};
    for (std::size_t i = 0; i < count; ++i) {
        // A vertex with x, y and w all 0 passes the side planes; the floor keeps the division
        // finite.
        const double w = std::max(double(polygon[i][3]), 1e-12);
        x[i] = (double(polygon[i][0]) / w * 0.5 + 0.5) * width;
        y[i] = (double(polygon[i][1]) / w * 0.5 + 0.5) * height;
    }
    double area = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t j = (i + 1) % count;
        // Shoelace sum, twice the area. For the whole of a 100 x 50 view it adds up to 10000,
        // halved below to 5000.
        area += x[i] * y[j] - x[j] * y[i];
    }
    area *= 0.5;
    // Within the view no polygon can cover more than all of it.
    return std::isfinite(area) ? std::clamp(area, -double(width) * height, double(width) * height) : 0;
}

}  // namespace

double shadedFragments(const ViewerGeometry& geometry, const Matrix4& modelViewProjection, int width, int height) {
    const std::size_t vertices = geometry.positions.size() / 3;
    std::vector<Clip> clip(vertices);
    for (std::size_t v = 0; v < vertices; ++v) clip[v] = toClip(modelViewProjection, &geometry.positions[v * 3]);
    static const ViewerMaterial defaultMaterial;
    double fragments = 0;
    for (std::size_t e = 0; e < geometry.elements.size(); ++e) {
        const auto& element = geometry.elements[e];
        if (element.primitive != ViewerGeometryElement::Primitive::triangles) continue;
        const auto& materials = geometry.materials;
        // Materials repeat when there are fewer than elements: with two, element 3 uses
        // materials[1].
        const bool culled = !(materials.empty() ? defaultMaterial : *materials[e % materials.size()]).isDoubleSided;
        const auto& indices = element.indices;
        for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
            // A triangle naming a vertex past the end is left out, which also keeps the reads of
            // clip in bounds.
            if (indices[i] >= vertices || indices[i + 1] >= vertices || indices[i + 2] >= vertices) continue;
            const double area = visibleArea(clip[indices[i]], clip[indices[i + 1]], clip[indices[i + 2]], width, height);
            if (culled && area <= 0) continue;
            // Back faces of double-sided materials arrive with a negative area and cost as much as
            // front ones.
            fragments += std::abs(area);
        }
    }
    return fragments;
}

}  // namespace bw::ViewerDrawCost
