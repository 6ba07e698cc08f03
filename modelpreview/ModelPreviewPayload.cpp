#include "modelpreview/ModelPreviewPayload.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/CheckedArithmetic.h"

namespace bw {

// The format is little-endian and every array moves as one block of memory.
static_assert(std::endian::native == std::endian::little, "BXM3 bulk copies assume a little-endian host");

namespace {

using Error = ModelPreviewPayloadError;

constexpr std::int64_t materialRecordSize = 36;

// Counts and sums in checked arithmetic: the caller's limits can be large enough for products to wrap.
bool overLimit(std::int64_t value, std::int64_t limit) { return value > limit; }

bool inUnitRange(float value) { return value >= 0.0f && value <= 1.0f; }  // NaN fails both

bool allFinite(const std::vector<float>& values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

std::uint32_t loadU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

template <typename T>
void append(std::vector<std::uint8_t>& out, T value) {
    static_assert(sizeof(T) == 4);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

template <typename T>
void appendArray(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
    if (values.empty()) return;
    auto first = reinterpret_cast<const std::uint8_t*>(values.data());
    out.insert(out.end(), first, first + values.size() * sizeof(T));
}

// Reads one little-endian 32-bit field.
template <typename T>
Expected<T, Error> readField(ModelPreviewPayload::Cursor& cursor) {
    auto range = ModelPreviewPayload::takeBytes(cursor, 4);
    if (!range) return unexpected(range.error());
    std::uint32_t raw = loadU32(range->data());
    T value;
    std::memcpy(&value, &raw, 4);
    return value;
}

#define BW_TRY_READ(var, type, cursor)                \
    auto var##Read = readField<type>(cursor);         \
    if (!var##Read) return unexpected(var##Read.error()); \
    type var = *var##Read

#define BW_TRY_TAKE(var, cursor, n)                       \
    auto var##Taken = ModelPreviewPayload::takeBytes(cursor, n); \
    if (!var##Taken) return unexpected(var##Taken.error());      \
    std::span<const std::uint8_t> var = *var##Taken

Expected<ModelPreviewPayload::Material, Error> readMaterial(ModelPreviewPayload::Cursor& cursor) {
    ModelPreviewPayload::Material material;
    BW_TRY_TAKE(floats, cursor, 24);
    auto values = ModelPreviewPayload::readArray<float>(floats, 6);
    material.color = {values[0], values[1], values[2], values[3]};
    material.metalness = values[4];
    material.roughness = values[5];
    BW_TRY_READ(texture, std::int32_t, cursor);
    material.texture = texture;
    BW_TRY_READ(lighting, std::uint32_t, cursor);
    auto kind = ModelPreviewPayload::lighting(lighting);
    if (!kind) return unexpected(Error::malformed);
    material.lighting = *kind;
    BW_TRY_READ(doubleSided, std::uint32_t, cursor);
    if (doubleSided > 1) return unexpected(Error::malformed);
    material.isDoubleSided = doubleSided == 1;
    return material;
}

Expected<ModelPreviewPayload::Texture, Error> readTexture(ModelPreviewPayload::Cursor& cursor,
                                                          const ModelPreviewLimits& limits,
                                                          std::int64_t& textureBytes) {
    BW_TRY_READ(width, std::uint32_t, cursor);
    BW_TRY_READ(height, std::uint32_t, cursor);
    if (width == 0 || height == 0) return unexpected(Error::limitExceeded);
    if (overLimit(width, limits.maxTextureDimension) || overLimit(height, limits.maxTextureDimension))
        return unexpected(Error::limitExceeded);
    std::int64_t byteCount = 0;
    if (!checkedMultiply(width, height, byteCount) || !checkedMultiply(byteCount, 4, byteCount) ||
        !checkedAdd(textureBytes, byteCount, textureBytes) || overLimit(textureBytes, limits.maxTextureBytes))
        return unexpected(Error::limitExceeded);
    BW_TRY_TAKE(pixels, cursor, byteCount);
    ModelPreviewPayload::Texture texture;
    texture.width = width;
    texture.height = height;
    texture.pixels.assign(pixels.begin(), pixels.end());
    return texture;
}

Expected<ModelPreviewPayload::Mesh, Error> readMesh(ModelPreviewPayload::Cursor& cursor,
                                                    const ModelPreviewLimits& limits, std::int64_t& vertices,
                                                    std::int64_t& triangles) {
    BW_TRY_READ(vertexCount, std::uint32_t, cursor);
    BW_TRY_READ(triangleCount, std::uint32_t, cursor);
    BW_TRY_READ(flags, std::uint32_t, cursor);
    BW_TRY_READ(material, std::int32_t, cursor);
    if (flags >= 4) return unexpected(Error::malformed);
    if (!checkedAdd(vertices, vertexCount, vertices) || overLimit(vertices, limits.maxVertices))
        return unexpected(Error::limitExceeded);
    if (!checkedAdd(triangles, triangleCount, triangles) || overLimit(triangles, limits.maxTriangles))
        return unexpected(Error::limitExceeded);

    // u32 counts: 12 x v and 12 x t cannot overflow 64 bits, and takeBytes checks the input holds them
    // before readArray allocates.
    const std::size_t v = vertexCount;
    const std::size_t t = triangleCount;
    ModelPreviewPayload::Mesh mesh;
    mesh.material = material;
    BW_TRY_TAKE(positions, cursor, static_cast<std::int64_t>(12 * v));
    mesh.positions = ModelPreviewPayload::readArray<float>(positions, 3 * v);
    if (flags & 1) {
        BW_TRY_TAKE(normals, cursor, static_cast<std::int64_t>(12 * v));
        mesh.normals = ModelPreviewPayload::readArray<float>(normals, 3 * v);
    }
    if (flags & 2) {
        BW_TRY_TAKE(texcoords, cursor, static_cast<std::int64_t>(8 * v));
        mesh.texcoords = ModelPreviewPayload::readArray<float>(texcoords, 2 * v);
    }
    BW_TRY_TAKE(indices, cursor, static_cast<std::int64_t>(12 * t));
    mesh.indices = ModelPreviewPayload::readArray<std::uint32_t>(indices, 3 * t);
    return mesh;
}

}  // namespace

std::optional<ModelPreviewPayload::Lighting> ModelPreviewPayload::lighting(std::uint32_t rawValue) {
    if (rawValue > static_cast<std::uint32_t>(Lighting::constant)) return std::nullopt;
    return static_cast<Lighting>(rawValue);
}

Expected<std::span<const std::uint8_t>, ModelPreviewPayloadError> ModelPreviewPayload::takeBytes(Cursor& cursor,
                                                                                               std::int64_t n) {
    if (n < 0) return unexpected(Error::malformed);
    std::size_t remaining = cursor.input.size() - cursor.offset;
    if (static_cast<std::uint64_t>(n) > remaining) return unexpected(Error::malformed);
    auto range = cursor.input.subspan(cursor.offset, static_cast<std::size_t>(n));
    cursor.offset += static_cast<std::size_t>(n);
    return range;
}

std::optional<ModelPreviewPayloadError> ModelPreviewPayload::validate(const ModelPreviewLimits& limits) const {
    auto count = [](const auto& list) { return static_cast<std::int64_t>(list.size()); };
    if (overLimit(count(materials), limits.maxMaterials) || overLimit(count(textures), limits.maxTextures) ||
        overLimit(count(meshes), limits.maxMeshes))
        return Error::limitExceeded;
    if (meshes.empty()) return Error::empty;

    std::int64_t textureBytes = 0;
    for (const Texture& texture : textures) {
        if (texture.width <= 0 || texture.height <= 0) return Error::limitExceeded;
        if (overLimit(texture.width, limits.maxTextureDimension) ||
            overLimit(texture.height, limits.maxTextureDimension))
            return Error::limitExceeded;
        std::int64_t expected = 0;
        if (!checkedMultiply(texture.width, texture.height, expected) || !checkedMultiply(expected, 4, expected) ||
            count(texture.pixels) != expected)
            return Error::malformed;
        if (!checkedAdd(textureBytes, expected, textureBytes) || overLimit(textureBytes, limits.maxTextureBytes))
            return Error::limitExceeded;
    }

    for (const Material& material : materials) {
        for (float value : material.color)
            if (!inUnitRange(value)) return Error::malformed;
        if (!inUnitRange(material.metalness) || !inUnitRange(material.roughness)) return Error::malformed;
        if (material.texture < -1 || material.texture >= count(textures)) return Error::malformed;
    }

    std::int64_t vertices = 0;
    std::int64_t triangles = 0;
    for (const Mesh& mesh : meshes) {
        if (mesh.positions.size() < 3 || mesh.positions.size() % 3 != 0) return Error::malformed;
        if (mesh.indices.empty() || mesh.indices.size() % 3 != 0) return Error::malformed;
        if (!mesh.normals.empty() && mesh.normals.size() != mesh.positions.size()) return Error::malformed;
        if (!mesh.texcoords.empty() && count(mesh.texcoords) != 2 * mesh.vertexCount()) return Error::malformed;
        if (mesh.material < -1 || mesh.material >= count(materials)) return Error::malformed;
        if (!checkedAdd(vertices, mesh.vertexCount(), vertices) || overLimit(vertices, limits.maxVertices))
            return Error::limitExceeded;
        if (!checkedAdd(triangles, mesh.triangleCount(), triangles) || overLimit(triangles, limits.maxTriangles))
            return Error::limitExceeded;
        if (!allFinite(mesh.positions) || !allFinite(mesh.normals) || !allFinite(mesh.texcoords))
            return Error::malformed;
        const auto vertexCount = static_cast<std::uint64_t>(mesh.vertexCount());
        for (std::uint32_t index : mesh.indices)
            if (index >= vertexCount) return Error::malformed;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> ModelPreviewPayload::encoded() const {
    std::size_t size = 20 + materials.size() * materialRecordSize;
    for (const Texture& texture : textures) size += 8 + texture.pixels.size();
    for (const Mesh& mesh : meshes)
        size += 16 + 4 * (mesh.positions.size() + mesh.normals.size() + mesh.texcoords.size() + mesh.indices.size());

    std::vector<std::uint8_t> out;
    out.reserve(size);
    append(out, magic);
    append(out, version);
    append(out, static_cast<std::uint32_t>(materials.size()));
    append(out, static_cast<std::uint32_t>(textures.size()));
    append(out, static_cast<std::uint32_t>(meshes.size()));
    for (const Material& material : materials) {
        for (float value : material.color) append(out, value);
        append(out, material.metalness);
        append(out, material.roughness);
        append(out, material.texture);
        append(out, static_cast<std::uint32_t>(material.lighting));
        append(out, std::uint32_t{material.isDoubleSided ? 1u : 0u});
    }
    for (const Texture& texture : textures) {
        append(out, static_cast<std::uint32_t>(texture.width));
        append(out, static_cast<std::uint32_t>(texture.height));
        appendArray(out, texture.pixels);
    }
    for (const Mesh& mesh : meshes) {
        append(out, static_cast<std::uint32_t>(mesh.positions.size() / 3));
        append(out, static_cast<std::uint32_t>(mesh.indices.size() / 3));
        append(out, std::uint32_t{(mesh.normals.empty() ? 0u : 1u) | (mesh.texcoords.empty() ? 0u : 2u)});
        append(out, mesh.material);
        appendArray(out, mesh.positions);
        appendArray(out, mesh.normals);
        appendArray(out, mesh.texcoords);
        appendArray(out, mesh.indices);
    }
    return out;
}

Expected<ModelPreviewPayload, ModelPreviewPayloadError> ModelPreviewPayload::decode(std::span<const std::uint8_t> bytes,
                                                                                   const ModelPreviewLimits& limits) {
    Cursor cursor{bytes, 0};
    BW_TRY_READ(fileMagic, std::uint32_t, cursor);
    if (fileMagic != magic) return unexpected(Error::malformed);
    BW_TRY_READ(fileVersion, std::uint32_t, cursor);
    if (fileVersion != version) return unexpected(Error::malformed);
    BW_TRY_READ(materialCount, std::uint32_t, cursor);
    BW_TRY_READ(textureCount, std::uint32_t, cursor);
    BW_TRY_READ(meshCount, std::uint32_t, cursor);
    if (overLimit(materialCount, limits.maxMaterials) || overLimit(textureCount, limits.maxTextures) ||
        overLimit(meshCount, limits.maxMeshes))
        return unexpected(Error::limitExceeded);

    ModelPreviewPayload payload;
    // Every failure among the material records is malformed, so a count the input cannot hold is refused
    // here, before room for it is reserved.
    if (materialCount * materialRecordSize > static_cast<std::int64_t>(bytes.size() - cursor.offset))
        return unexpected(Error::malformed);
    payload.materials.reserve(materialCount);
    for (std::uint32_t i = 0; i < materialCount; ++i) {
        auto material = readMaterial(cursor);
        if (!material) return unexpected(material.error());
        payload.materials.push_back(*material);
    }

    // Texture and mesh records can fail on a limit before their bytes run out, so they reserve only what
    // the remaining input could hold.
    std::size_t remaining = bytes.size() - cursor.offset;
    payload.textures.reserve(std::min<std::size_t>(textureCount, remaining / 12));
    std::int64_t textureBytes = 0;
    for (std::uint32_t i = 0; i < textureCount; ++i) {
        auto texture = readTexture(cursor, limits, textureBytes);
        if (!texture) return unexpected(texture.error());
        payload.textures.push_back(std::move(*texture));
    }

    remaining = bytes.size() - cursor.offset;
    payload.meshes.reserve(std::min<std::size_t>(meshCount, remaining / 16));
    std::int64_t vertices = 0;
    std::int64_t triangles = 0;
    for (std::uint32_t i = 0; i < meshCount; ++i) {
        auto mesh = readMesh(cursor, limits, vertices, triangles);
        if (!mesh) return unexpected(mesh.error());
        payload.meshes.push_back(std::move(*mesh));
    }

    if (cursor.offset != bytes.size()) return unexpected(Error::malformed);
    if (auto error = payload.validate(limits)) return unexpected(*error);
    return payload;
}

}  // namespace bw
