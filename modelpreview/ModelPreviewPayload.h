// One imported model: triangle meshes, materials and RGBA textures, with its byte form "BXM3" version 1
// (version 2 when it carries vertex colours or wrap modes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modelpreview/ModelPreviewLimits.h"
#include "platform/Expected.h"

namespace bw {

enum class ModelPreviewPayloadError {
    malformed,      // the bytes or values break the format's rules
    limitExceeded,  // a count, size or total is over a limit
    empty,          // no mesh at all
};

struct ModelPreviewPayload {
    enum class Lighting : std::uint32_t {
        blinn = 0,
        physicallyBased = 1,
        lambert = 2,
        phong = 3,
        constant = 4,
    };
    static std::optional<Lighting> lighting(std::uint32_t rawValue);

    // How a texture is sampled outside [0, 1]; black reads opaque black there.
    enum class Wrap : std::uint8_t {
        repeat = 0,
        clamp = 1,
        mirror = 2,
        black = 3,
    };

    struct Mesh {
        std::vector<float> positions;  // x, y, z per vertex
        std::vector<float> normals;    // empty, or x, y, z per vertex
        std::vector<float> texcoords;  // empty, or u, v per vertex
        std::vector<std::uint8_t> colors;  // empty, or red, green, blue, alpha per vertex (sRGB)
        std::vector<std::uint32_t> indices;  // three per triangle
        std::int32_t material = -1;

        std::int64_t vertexCount() const { return static_cast<std::int64_t>(positions.size() / 3); }
        std::int64_t triangleCount() const { return static_cast<std::int64_t>(indices.size() / 3); }
        bool operator==(const Mesh&) const = default;
    };

    struct Material {
        std::array<float, 4> color{};  // sRGB red, green, blue, alpha
        float metalness = 0;
        float roughness = 0;
        std::int32_t texture = -1;
        Lighting lighting = Lighting::blinn;
        bool isDoubleSided = false;
        Wrap wrapS = Wrap::repeat;
        Wrap wrapT = Wrap::repeat;
        bool operator==(const Material&) const = default;
    };

    struct Texture {
        std::int64_t width = 0;
        std::int64_t height = 0;
        // Rows from the top; red, green, blue, alpha per pixel, sRGB, colour premultiplied by alpha.
        std::vector<std::uint8_t> pixels;
        bool operator==(const Texture&) const = default;
    };

    std::vector<Mesh> meshes;
    std::vector<Material> materials;
    std::vector<Texture> textures;

    bool operator==(const ModelPreviewPayload&) const = default;

    // The first error found, or none.
    std::optional<ModelPreviewPayloadError> validate(const ModelPreviewLimits& limits) const;

    // Only for a payload that passed validate(): every count must fit in 32 bits.
    std::vector<std::uint8_t> encoded() const;

    // Reads bytes from another process: limits apply while reading, before anything is allocated, and
    // the result is validated.
    static Expected<ModelPreviewPayload, ModelPreviewPayloadError> decode(std::span<const std::uint8_t> bytes,
                                                                         const ModelPreviewLimits& limits);

    static constexpr std::uint32_t magic = 0x334D5842;  // "BXM3" read as a little-endian u32
    static constexpr std::uint32_t version = 1;
    // Vertex colours and wrap modes; written only when a payload uses one of them.
    static constexpr std::uint32_t extendedVersion = 2;
};

}  // namespace bw
