// Small builders for import scene graphs in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "modelpreview/import/ImportScene.h"

namespace bw::test {

using namespace bw::ImportScene;

// Copies the values' memory as it stands, so T must be trivially copyable and the bytes come out
// in the host's order, unlike indexBytes, which fixes the order itself.
template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Little-endian index values of the given width.
inline std::vector<std::uint8_t> indexBytes(const std::vector<std::uint64_t>& values, int width) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t value : values) {
        // Lowest byte first: 258 at width 2 gives 2, 1. Bytes above the width are dropped, so 300
        // at width 1 becomes 44. A width over 8 would shift by 64 bits or more, which is
        // undefined.
        for (int b = 0; b < width; ++b) out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
    }
    return out;
}

inline GeometrySource floatSource(Semantic semantic, const std::vector<float>& values, int components) {
    GeometrySource source;
    source.semantic = semantic;
    source.componentsPerVector = components;
    source.bytesPerComponent = 4;
    // Whole vectors only: 7 floats at 3 components count as 2 vectors, though data keeps all 28
    // bytes. components must not be zero.
    source.vectorCount = static_cast<std::int64_t>(values.size()) / components;
    source.data = bytesOf(values);
    return source;
}

inline GeometrySource positions(const std::vector<float>& xyz) { return floatSource(Semantic::vertex, xyz, 3); }
inline GeometrySource normals(const std::vector<float>& xyz) { return floatSource(Semantic::normal, xyz, 3); }
inline GeometrySource texcoords(const std::vector<float>& uv) { return floatSource(Semantic::texcoord, uv, 2); }

// The count, channels and interleaving are stored as given and not checked against the values, so
// a test can describe an element that disagrees with its data. The caller lays out the values of
// several channels.
inline GeometryElement element(PrimitiveType type, std::int64_t count, const std::vector<std::uint64_t>& values,
                               int width = 4, std::int64_t channels = 1, bool interleaved = false) {
    GeometryElement out;
    out.primitiveType = type;
    out.primitiveCount = count;
    const auto bytes = indexBytes(values, width);
    out.data.assign(bytes.begin(), bytes.end());
    out.bytesPerIndex = width;
    out.indicesChannelCount = channels;
    out.hasInterleavedIndicesChannels = interleaved;
    return out;
}

inline GeometryElement triangles(const std::vector<std::uint64_t>& indices) {
    // Seven indices give a count of 2, with the seventh still in the data.
    return element(PrimitiveType::triangles, static_cast<std::int64_t>(indices.size() / 3), indices);
}

// Positions (i, 0, 0) for i below count, so an emitted x names the position index it came from.
inline GeometrySource numberedPositions(int count) {
    std::vector<float> xyz;
    // A float holds whole numbers exactly up to 16777216, so the x values stay distinct below
    // that.
    for (int i = 0; i < count; ++i) xyz.insert(xyz.end(), {static_cast<float>(i), 0, 0});
    return positions(xyz);
}

// The geometry is shared, not copied, so several nodes can hold the same one.
inline std::shared_ptr<Node> node(std::shared_ptr<const Geometry> geometry, Matrix4 transform = {}) {
    auto out = std::make_shared<Node>();
    out->geometry = std::move(geometry);
    out->transform = transform;
    return out;
}

inline std::shared_ptr<Node> group(std::vector<std::shared_ptr<Node>> children, Matrix4 transform = {}) {
    auto out = std::make_shared<Node>();
    out->children = std::move(children);
    out->transform = transform;
    return out;
}

inline std::shared_ptr<Geometry> geometry(std::vector<GeometrySource> sources, std::vector<GeometryElement> elements,
                                          std::vector<std::shared_ptr<const Material>> materials = {}) {
    auto out = std::make_shared<Geometry>();
    out->sources = std::move(sources);
    out->elements = std::move(elements);
    out->materials = std::move(materials);
    return out;
}

// One triangle at (0,0,0), (1,0,0), (0,1,0).
inline std::shared_ptr<Geometry> oneTriangle(std::vector<std::shared_ptr<const Material>> materials = {}) {
    // Counter-clockwise seen from +z, so the face's normal by winding is (0, 0, 1); no normal
    // source is given.
    return geometry({positions({0, 0, 0, 1, 0, 0, 0, 1, 0})}, {triangles({0, 1, 2})}, std::move(materials));
}

}  // namespace bw::test
