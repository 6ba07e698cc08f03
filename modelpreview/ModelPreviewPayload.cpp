/*
 * Turns a model payload into its binary form and back, and checks that a payload keeps the
 * format's rules. Both directions use one order: a five-word header, then materials, textures and
 * meshes, with no length fields beyond the counts and dimensions in the records. Decoding stops at
 * the first failed read, carries running totals from record to record so that limits cover the
 * whole payload, and ends with the same validation a caller runs before encoding. A small shared
 * state follows whether the version permits the extensions and whether a record used one, which
 * decides at the end if the version was right.
 */
#include "modelpreview/ModelPreviewPayload.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "modelpreview/HugePages.h"
#include "platform/ByteReader.h"
#include "platform/CheckedArithmetic.h"

namespace bw {

// The format is little-endian and every array moves as one block of memory.
static_assert(std::endian::native == std::endian::little, "BXM3 bulk copies assume a little-endian host");

namespace {

using Error = ModelPreviewPayloadError;

// Six floats, the texture index, the lighting word and the flags word: 24 + 4 + 4 + 4 = 36 bytes.
// The two optional wrap bytes are not included, so this is the smallest size of a record.
constexpr std::uint64_t materialRecordSize = 36;

// Counts and sums in checked arithmetic: the caller's limits can be large enough for products to wrap.
bool overLimit(std::int64_t value, std::int64_t limit) { return value > limit; }

bool inUnitRange(float value) { return value >= 0.0f && value <= 1.0f; }  // NaN fails both

// True for an empty list, so a mesh without normals or texture coordinates passes.
bool allFinite(const std::vector<float>& values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Material flags: bit 0 double-sided, bit 1 wrap modes follow the record (a byte for s, one for t), so a
// material that repeats its texture keeps the original record.
constexpr std::uint32_t doubleSidedFlag = 1;
constexpr std::uint32_t wrapFlag = 2;

// The enum has a fixed underlying type, so any byte can be cast to it before this check; the cast
// alone proves nothing about the range.
bool isWrap(ModelPreviewPayload::Wrap wrap) { return static_cast<std::uint8_t>(wrap) <= 3; }

// Version 1 is the original form: mesh flags below 4, a double-sided word of 0 or 1 and no wrap bytes.
// Version 2 adds vertex colours (mesh flags bit 2) and wrap bytes (material flags bit 1); only payloads
// that use one of them are written as version 2, so each payload has one byte form.
struct Extensions {
    // Set once from the file's version; the readers refuse extension flags while it is false.
    bool allowed = false;
    // Set by the material and mesh readers when a record carries an extension, and tested by
    // decode after the last record.
    bool used = false;
};

// Reads one record in the order encoded() writes it. Only what shapes the parse is checked here:
// the lighting value, the flags and the wrap bytes. Colour, metalness and roughness ranges and the
// texture index wait for validate().
Expected<ModelPreviewPayload::Material, Error> readMaterial(ByteReader& reader, Extensions& extensions) {
    const auto values = reader.readArray<float>(6);
    const auto texture = reader.i32();
    const auto lighting = reader.u32();
    const auto flags = reader.u32();
    if (!values || !texture || !lighting || !flags) return unexpected(Error::malformed);
    const auto kind = ModelPreviewPayload::lighting(*lighting);
    // The largest flags value is 1 in version 1 and 3 in version 2. A value of 2 is therefore
    // malformed in version 1, while in version 2 it announces two more bytes.
    if (!kind || *flags > (extensions.allowed ? doubleSidedFlag | wrapFlag : doubleSidedFlag))
        return unexpected(Error::malformed);
    ModelPreviewPayload::Material material;
    material.color = {(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
    material.metalness = (*values)[4];
    material.roughness = (*values)[5];
    material.texture = *texture;
    material.lighting = *kind;
    material.isDoubleSided = (*flags & doubleSidedFlag) != 0;
    // Both bytes are present even if only one axis differs from repeat: clamp on s alone is stored
    // as 1, 0.
    if (*flags & wrapFlag) {
        extensions.used = true;
        const auto wrapS = reader.u8();
        const auto wrapT = reader.u8();
        if (!wrapS || !wrapT) return unexpected(Error::malformed);
        material.wrapS = static_cast<ModelPreviewPayload::Wrap>(*wrapS);
        material.wrapT = static_cast<ModelPreviewPayload::Wrap>(*wrapT);
        if (!isWrap(material.wrapS) || !isWrap(material.wrapT)) return unexpected(Error::malformed);
        // One byte form per material: repeat on both axes is written without the bytes.
        if (material.wrapS == ModelPreviewPayload::Wrap::repeat && material.wrapT == ModelPreviewPayload::Wrap::repeat)
            return unexpected(Error::malformed);
    }
    return material;
}

// textureBytes is the total over the textures read so far, and this call adds its own share. The
// pixel bytes are read only once that total is within the limit.
Expected<ModelPreviewPayload::Texture, Error> readTexture(ByteReader& reader, const ModelPreviewLimits& limits,
                                                          std::int64_t& textureBytes) {
    const auto width = reader.u32();
    const auto height = reader.u32();
    if (!width || !height) return unexpected(Error::malformed);
    // Reported as a limit error, the same answer validate() gives for a dimension of zero or less.
    if (*width == 0 || *height == 0) return unexpected(Error::limitExceeded);
    if (overLimit(*width, limits.maxTextureDimension) || overLimit(*height, limits.maxTextureDimension))
        return unexpected(Error::limitExceeded);
    // Four bytes a pixel: a 2 x 3 texture needs 6 x 4 = 24 bytes. The record stores no length, so
    // the dimensions alone decide where the next record starts.
    std::int64_t byteCount = 0;
    if (!checkedMultiply(*width, *height, byteCount) || !checkedMultiply(byteCount, 4, byteCount) ||
        !checkedAdd(textureBytes, byteCount, textureBytes) || overLimit(textureBytes, limits.maxTextureBytes))
        return unexpected(Error::limitExceeded);
    auto pixels = reader.readArray<std::uint8_t>(static_cast<std::uint64_t>(byteCount));
    if (!pixels) return unexpected(Error::malformed);
    ModelPreviewPayload::Texture texture;
    texture.width = *width;
    texture.height = *height;
    texture.pixels = std::move(*pixels);
    return texture;
}

// vertices and triangles are totals over the meshes so far, so many small meshes meet the same
// limit as one large one. Zero counts pass through here and are refused by validate(), which wants
// at least one vertex and one triangle in each mesh.
Expected<ModelPreviewPayload::Mesh, Error> readMesh(ByteReader& reader, const ModelPreviewLimits& limits,
                                                    Extensions& extensions, std::int64_t& vertices,
                                                    std::int64_t& triangles) {
    const auto vertexCount = reader.u32();
    const auto triangleCount = reader.u32();
    const auto flags = reader.u32();
    const auto material = reader.i32();
    if (!vertexCount || !triangleCount || !flags || !material) return unexpected(Error::malformed);
    // Bit 0 normals, bit 1 texture coordinates, bit 2 vertex colours (version 2: four bytes a vertex,
    // after them).
    if (*flags >= (extensions.allowed ? 8u : 4u)) return unexpected(Error::malformed);
    if (*flags & 4) extensions.used = true;
    // Both totals are checked before the first array is read, so a mesh over the limit costs no
    // allocation for its vertices.
    if (!checkedAdd(vertices, *vertexCount, vertices) || overLimit(vertices, limits.maxVertices))
        return unexpected(Error::limitExceeded);
    if (!checkedAdd(triangles, *triangleCount, triangles) || overLimit(triangles, limits.maxTriangles))
        return unexpected(Error::limitExceeded);

    // u32 counts: 3 x v and 3 x t cannot overflow 64 bits, and the reader checks the input holds them
    // before it allocates.
    const std::uint64_t v = *vertexCount;
    const std::uint64_t t = *triangleCount;
    ModelPreviewPayload::Mesh mesh;
    mesh.material = *material;
    // The arrays follow one another without separators: positions, normals, texture coordinates,
    // colours, indices. A change of order here must be made in encoded() as well.
    auto positions = reader.readArray<float>(3 * v);
    if (!positions) return unexpected(Error::malformed);
    mesh.positions = std::move(*positions);
    if (*flags & 1) {
        auto normals = reader.readArray<float>(3 * v);
        if (!normals) return unexpected(Error::malformed);
        mesh.normals = std::move(*normals);
    }
    if (*flags & 2) {
        auto texcoords = reader.readArray<float>(2 * v);
        if (!texcoords) return unexpected(Error::malformed);
        mesh.texcoords = std::move(*texcoords);
    }
    if (*flags & 4) {
        auto colors = reader.readArray<std::uint8_t>(4 * v);
        if (!colors) return unexpected(Error::malformed);
        mesh.colors = std::move(*colors);
    }
    auto indices = reader.readArray<std::uint32_t>(3 * t);
    if (!indices) return unexpected(Error::malformed);
    mesh.indices = std::move(*indices);
    return mesh;
}

}  // namespace

// The enumerators run from 0 to 4 without gaps, so one upper bound is enough and 5 gives none. An
// enumerator added after constant needs a new bound here.
std::optional<ModelPreviewPayload::Lighting> ModelPreviewPayload::lighting(std::uint32_t rawValue) {
    if (rawValue > static_cast<std::uint32_t>(Lighting::constant)) return std::nullopt;
    return static_cast<Lighting>(rawValue);
}

// The order of the checks decides which error is reported: list sizes come first, so a payload
// with too many textures and no mesh is over a limit, not empty.
std::optional<ModelPreviewPayloadError> ModelPreviewPayload::validate(const ModelPreviewLimits& limits) const {
    auto count = [](const auto& list) { return static_cast<std::int64_t>(list.size()); };
    if (overLimit(count(materials), limits.maxMaterials) || overLimit(count(textures), limits.maxTextures) ||
        overLimit(count(meshes), limits.maxMeshes))
        return Error::limitExceeded;
    if (meshes.empty()) return Error::empty;

    std::int64_t textureBytes = 0;
    for (const Texture& texture : textures) {
        // The dimensions are signed 64-bit here, so a payload built in memory can hold negative
        // ones, which must be stopped before the multiplication.
        if (texture.width <= 0 || texture.height <= 0) return Error::limitExceeded;
        if (overLimit(texture.width, limits.maxTextureDimension) ||
            overLimit(texture.height, limits.maxTextureDimension))
            return Error::limitExceeded;
        // The pixel array must match the dimensions exactly, since encoded() writes no length: a 2
        // x 2 texture has to hold 16 bytes.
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
        // -1 selects no texture. count() is signed, which keeps -1 from turning into a huge
        // unsigned number in the comparison; with no textures, -1 is the only value accepted.
        if (material.texture < -1 || material.texture >= count(textures)) return Error::malformed;
        if (!isWrap(material.wrapS) || !isWrap(material.wrapT)) return Error::malformed;
    }

    std::int64_t vertices = 0;
    std::int64_t triangles = 0;
    for (const Mesh& mesh : meshes) {
        // At least one whole vertex. The optional arrays are then measured against this one: 4
        // vertices mean 12 position floats, 12 normal floats, 8 texture coordinates and 16 colour
        // bytes.
        if (mesh.positions.size() < 3 || mesh.positions.size() % 3 != 0) return Error::malformed;
        if (mesh.indices.empty() || mesh.indices.size() % 3 != 0) return Error::malformed;
        if (!mesh.normals.empty() && mesh.normals.size() != mesh.positions.size()) return Error::malformed;
        if (!mesh.texcoords.empty() && count(mesh.texcoords) != 2 * mesh.vertexCount()) return Error::malformed;
        if (!mesh.colors.empty() && count(mesh.colors) != 4 * mesh.vertexCount()) return Error::malformed;
        if (mesh.material < -1 || mesh.material >= count(materials)) return Error::malformed;
        if (!checkedAdd(vertices, mesh.vertexCount(), vertices) || overLimit(vertices, limits.maxVertices))
            return Error::limitExceeded;
        if (!checkedAdd(triangles, mesh.triangleCount(), triangles) || overLimit(triangles, limits.maxTriangles))
            return Error::limitExceeded;
        if (!allFinite(mesh.positions) || !allFinite(mesh.normals) || !allFinite(mesh.texcoords))
            return Error::malformed;
        // Indices count within their own mesh, not across the payload: with 4 vertices, 0 to 3 are
        // valid.
        const auto vertexCount = static_cast<std::uint64_t>(mesh.vertexCount());
        for (std::uint32_t index : mesh.indices)
            if (index >= vertexCount) return Error::malformed;
    }
    return std::nullopt;
}

namespace {

// encoded() asks this for the size, the version, the flags and the bytes themselves, so the four
// agree on whether a material has wrap bytes.
bool repeats(const ModelPreviewPayload::Material& material) {
    return material.wrapS == ModelPreviewPayload::Wrap::repeat && material.wrapT == ModelPreviewPayload::Wrap::repeat;
}

// Has to match what the readers mark as used, because decode refuses a version 2 payload in which
// nothing was marked. With no materials the second test finds nothing, and only mesh colours
// count.
bool usesExtensions(const ModelPreviewPayload& payload) {
    return std::ranges::any_of(payload.meshes, [](const auto& mesh) { return !mesh.colors.empty(); }) ||
           !std::ranges::all_of(payload.materials, repeats);
}

}  // namespace

std::vector<std::uint8_t> ModelPreviewPayload::encoded() const {
    // Adds up the output first, so one reservation holds it. The header is five words, 20 bytes. A
    // lone triangle without optional arrays adds 16 + 4 x (9 + 3) = 64, for 84 bytes in all.
    std::size_t size = 20 + materials.size() * materialRecordSize;
    for (const Material& material : materials) size += repeats(material) ? 0 : 2;
    for (const Texture& texture : textures) size += 8 + texture.pixels.size();
    for (const Mesh& mesh : meshes)
        size += 16 + 4 * (mesh.positions.size() + mesh.normals.size() + mesh.texcoords.size() + mesh.indices.size()) +
                mesh.colors.size();

    ByteWriter out;
    out.reserve(hugePageCapacity<std::uint8_t>(size));
    // Must come after the reservation, since the advice is for that block's address and capacity;
    // growing past it would move the bytes to another block.
    adviseHugePagesOfBlock(out.bytes().data(), out.bytes().capacity());
    out.u32(magic);
    out.u32(usesExtensions(*this) ? extendedVersion : version);
    out.u32(static_cast<std::uint32_t>(materials.size()));
    out.u32(static_cast<std::uint32_t>(textures.size()));
    out.u32(static_cast<std::uint32_t>(meshes.size()));
    for (const Material& material : materials) {
        for (float value : material.color) out.f32(value);
        out.f32(material.metalness);
        out.f32(material.roughness);
        out.i32(material.texture);
        out.u32(static_cast<std::uint32_t>(material.lighting));
        // A double-sided material that clamps on s gets 1 | 2 = 3, and the two wrap bytes follow.
        out.u32((material.isDoubleSided ? doubleSidedFlag : 0u) | (repeats(material) ? 0u : wrapFlag));
        if (!repeats(material)) {
            out.u8(static_cast<std::uint8_t>(material.wrapS));
            out.u8(static_cast<std::uint8_t>(material.wrapT));
        }
    }
    for (const Texture& texture : textures) {
        out.u32(static_cast<std::uint32_t>(texture.width));
        out.u32(static_cast<std::uint32_t>(texture.height));
        out.append(texture.pixels);
    }
    for (const Mesh& mesh : meshes) {
        out.u32(static_cast<std::uint32_t>(mesh.positions.size() / 3));
        out.u32(static_cast<std::uint32_t>(mesh.indices.size() / 3));
        // The flags come from which arrays are empty. Empty arrays add no bytes below, so the
        // appends need no conditions of their own.
        out.u32((mesh.normals.empty() ? 0u : 1u) | (mesh.texcoords.empty() ? 0u : 2u) | (mesh.colors.empty() ? 0u : 4u));
        out.i32(mesh.material);
        out.appendArray<float>(mesh.positions);
        out.appendArray<float>(mesh.normals);
        out.appendArray<float>(mesh.texcoords);
        out.append(mesh.colors);
        out.appendArray<std::uint32_t>(mesh.indices);
    }
    return std::move(out).take();
}

Expected<ModelPreviewPayload, ModelPreviewPayloadError> ModelPreviewPayload::decode(std::span<const std::uint8_t> bytes,
                                                                                   const ModelPreviewLimits& limits) {
    ByteReader reader(bytes);
    const auto fileMagic = reader.u32();
    if (!fileMagic || *fileMagic != magic) return unexpected(Error::malformed);
    const auto fileVersion = reader.u32();
    if (!fileVersion || (*fileVersion != version && *fileVersion != extendedVersion))
        return unexpected(Error::malformed);
    // Shared by all the material and mesh reads that follow, so one use anywhere justifies version
    // 2.
    Extensions extensions{.allowed = *fileVersion == extendedVersion};
    const auto materialCount = reader.u32();
    const auto textureCount = reader.u32();
    const auto meshCount = reader.u32();
    if (!materialCount || !textureCount || !meshCount) return unexpected(Error::malformed);
    if (overLimit(*materialCount, limits.maxMaterials) || overLimit(*textureCount, limits.maxTextures) ||
        overLimit(*meshCount, limits.maxMeshes))
        return unexpected(Error::limitExceeded);

    ModelPreviewPayload payload;
    // Every failure among the material records is malformed, so a count the input cannot hold is refused
    // here, before room for it is reserved.
    if (std::uint64_t{*materialCount} * materialRecordSize > reader.remaining()) return unexpected(Error::malformed);
    payload.materials.reserve(*materialCount);
    for (std::uint32_t i = 0; i < *materialCount; ++i) {
        auto material = readMaterial(reader, extensions);
        if (!material) return unexpected(material.error());
        payload.materials.push_back(*material);
    }

    // Texture and mesh records can fail on a limit before their bytes run out, so they reserve only what
    // the remaining input could hold.
    payload.textures.reserve(std::min<std::size_t>(*textureCount, reader.remaining() / 12));
    // Declared outside the loop so that the limit applies to all textures together.
    std::int64_t textureBytes = 0;
    for (std::uint32_t i = 0; i < *textureCount; ++i) {
        auto texture = readTexture(reader, limits, textureBytes);
        if (!texture) return unexpected(texture.error());
        payload.textures.push_back(std::move(*texture));
    }

    // 16 bytes are a mesh's four leading words. With 160 bytes left, a count of 1000 reserves room
    // for 10.
    payload.meshes.reserve(std::min<std::size_t>(*meshCount, reader.remaining() / 16));
    std::int64_t vertices = 0;
    std::int64_t triangles = 0;
    for (std::uint32_t i = 0; i < *meshCount; ++i) {
        auto mesh = readMesh(reader, limits, extensions, vertices, triangles);
        if (!mesh) return unexpected(mesh.error());
        payload.meshes.push_back(std::move(*mesh));
    }

    // Bytes after the last mesh are refused, so a payload cannot carry trailing data.
    if (!reader.atEnd()) return unexpected(Error::malformed);
    // A version 2 payload that uses no extension would have a second byte form.
    if (extensions.allowed && !extensions.used) return unexpected(Error::malformed);
    // Catches what the readers let pass: values out of range, non-finite floats, and bad material,
    // texture or vertex indices. A version 1 payload with a mesh count of zero also gets this far
    // and is reported as empty.
    if (auto error = payload.validate(limits)) return unexpected(*error);
    return payload;
}

}  // namespace bw
