// The node tree that an import road produces and the extractor walks: exactly the fields the extractor
// reads. Both roads (assimp for OBJ/STL/PLY, the USD reader) build this graph.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "modelpreview/HugePages.h"
#include "modelpreview/Matrix4.h"

namespace bw::ImportScene {

enum class Semantic { vertex, normal, texcoord, color, other };

// One attribute stream: vectorCount vectors of componentsPerVector components, each bytesPerComponent
// wide, the first at dataOffset, one every dataStride bytes (0: tightly packed). Little-endian.
struct GeometrySource {
    Semantic semantic = Semantic::vertex;
    bool usesFloatComponents = true;
    std::int64_t componentsPerVector = 3;
    std::int64_t bytesPerComponent = 4;
    std::int64_t dataOffset = 0;
    std::int64_t dataStride = 0;
    std::int64_t vectorCount = 0;
    std::vector<std::uint8_t> data;
    // Bytes left where the import library put them, read instead of data while keeper holds them.
    std::span<const std::uint8_t> borrowed;
    std::shared_ptr<const void> keeper;

    std::span<const std::uint8_t> bytes() const { return keeper ? borrowed : std::span<const std::uint8_t>(data); }
};

enum class PrimitiveType { triangles, triangleStrip, line, point, polygon };

// Index data of one primitive list. With several channels each corner carries one index per channel,
// either interleaved (corner by corner) or in one block per channel. Polygon elements start with the
// primitives' vertex counts.
struct GeometryElement {
    PrimitiveType primitiveType = PrimitiveType::triangles;
    std::int64_t primitiveCount = 0;
    // On huge pages of its own: a large model's index block is the largest array an import builds.
    HugePageVector<std::uint8_t> data;
    std::int64_t bytesPerIndex = 4;
    std::int64_t indicesChannelCount = 1;
    bool hasInterleavedIndicesChannels = false;
};

// Straight-alpha RGBA, 8 bits a channel, sRGB, rows from the top.
struct Image {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels;
};

struct Color {
    float red = 1;
    float green = 1;
    float blue = 1;
    float alpha = 1;
    bool operator==(const Color&) const = default;
};

// A URL as text ("file:///models/a.png?offset=64&size=1000"); a plain string is a path or URL text.
struct URL {
    std::string absoluteString;
};

// What a material property holds. Colours are sRGB already; a Boolean is not a number.
using MaterialContents =
    std::variant<std::monostate, Color, double, bool, std::shared_ptr<const Image>, URL, std::string>;

namespace LightingModel {
inline constexpr const char* physicallyBased = "physicallyBased";
inline constexpr const char* lambert = "lambert";
inline constexpr const char* phong = "phong";
inline constexpr const char* constant = "constant";
inline constexpr const char* blinn = "blinn";
inline constexpr const char* shadowOnly = "shadowOnly";
}  // namespace LightingModel

// How a texture is sampled outside [0, 1]; black reads opaque black there.
enum class TextureWrap { repeat, clamp, mirror, black };

// A texture's texels as drawn: each component (colour in linear light) times scale plus bias.
struct TexelScaleBias {
    std::array<float, 4> scale{1, 1, 1, 1};
    std::array<float, 4> bias{0, 0, 0, 0};
    bool isIdentity() const { return *this == TexelScaleBias{}; }
    bool operator==(const TexelScaleBias&) const = default;
};

struct Material {
    std::string name;
    std::string lightingModelName = LightingModel::blinn;
    MaterialContents diffuse;
    // For a diffuse texture.
    TexelScaleBias diffuseScaleBias;
    TextureWrap wrapS = TextureWrap::repeat;
    TextureWrap wrapT = TextureWrap::repeat;
    MaterialContents metalness;
    MaterialContents roughness;
    double transparency = 1;
    bool isDoubleSided = false;
};

struct Geometry {
    std::vector<GeometrySource> sources;
    std::vector<GeometryElement> elements;
    // The index channel of each source, by position in sources; empty when the geometry has one channel.
    std::vector<std::int64_t> sourceChannels;
    // Identity matters: one material object shared by several geometries is one payload material.
    std::vector<std::shared_ptr<const Material>> materials;
};

struct Node {
    std::string name;
    bool isHidden = false;
    Matrix4 transform;  // relative to the parent
    std::shared_ptr<const Geometry> geometry;
    bool hasCamera = false;
    bool hasLight = false;
    std::vector<std::shared_ptr<Node>> children;
};

}  // namespace bw::ImportScene
