#include "modelpreview/import/AssetRoad.h"

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/MemoryIOWrapper.h>
#include <assimp/material.h>
#include <assimp/mesh.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "modelpreview/HugePages.h"
#include "modelpreview/import/AssetHeaderCheck.h"
#include "modelpreview/import/StlReader.h"
#include "modelpreview/import/TextureFiles.h"
#include "platform/CheckedArithmetic.h"

namespace bw::AssetRoad {

namespace {

using Error = ModelPreviewImportError;
static_assert(sizeof(aiVector3D) == 12, "assimp built with single-precision reals");

// A material library read from beside the model is at most this long.
constexpr std::int64_t maxSideFileSize = 16 * 1024 * 1024;

std::string normalizedName(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    while (name.starts_with("./")) name.erase(0, 2);
    return name;
}

// Serves the model and the side files it was given, from memory; every other name does not exist.
class HandedFiles final : public Assimp::IOSystem {
public:
    HandedFiles(std::string modelName, HugePageVector<std::uint8_t> model,
                std::map<std::string, std::vector<std::uint8_t>> files)
        : modelName_(std::move(modelName)), model_(std::move(model)), files_(std::move(files)) {}

    bool Exists(const char* name) const override { return find(name).has_value(); }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* name, const char* mode) override {
        if (mode == nullptr || std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+')) return nullptr;
        const auto bytes = find(name);
        if (!bytes) return nullptr;
        return new Assimp::MemoryIOStream(bytes->data(), bytes->size(), false);
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }
    // Once assimp has read what it needs, the bytes need not stay beside the scene it built.
    void forget() {
        modelName_.clear();
        model_ = {};
        files_.clear();
    }

private:
    // The model's own name before any side file's.
    std::optional<std::span<const std::uint8_t>> find(const char* name) const {
        if (name == nullptr) return std::nullopt;
        const std::string normalized = normalizedName(name);
        if (!modelName_.empty() && normalized == modelName_) return std::span<const std::uint8_t>(model_);
        auto found = files_.find(normalized);
        if (found == files_.end()) return std::nullopt;
        return std::span<const std::uint8_t>(found->second);
    }
    std::string modelName_;
    HugePageVector<std::uint8_t> model_;
    std::map<std::string, std::vector<std::uint8_t>> files_;
};

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// The names after "mtllib", line by line: the whole rest of the line, then each word of it, as the parser
// may ask for either.
std::vector<std::vector<std::string>> materialLibraries(std::span<const std::uint8_t> bytes) {
    std::vector<std::vector<std::string>> lines;
    std::size_t count = 0;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line = line.substr(first);
        if (!line.starts_with("mtllib") || line.size() < 7 || (line[6] != ' ' && line[6] != '\t')) continue;
        const std::string rest = trimmed(line.substr(7));
        if (rest.empty()) continue;
        std::vector<std::string> names{normalizedName(rest)};
        std::size_t word = 0;
        while (word < rest.size()) {
            const auto space = rest.find_first_of(" \t", word);
            const std::string piece = rest.substr(word, space == std::string::npos ? std::string::npos : space - word);
            if (!piece.empty() && normalizedName(piece) != names.front()) names.push_back(normalizedName(piece));
            if (space == std::string::npos) break;
            word = space + 1;
        }
        count += names.size();
        lines.push_back(std::move(names));
        if (count > 64) break;
    }
    return lines;
}

// The vectors stay in assimp's scene, which keeper holds.
ImportScene::GeometrySource floatSource(ImportScene::Semantic semantic, const aiVector3D* vectors, unsigned count,
                                        const std::shared_ptr<const aiScene>& keeper) {
    ImportScene::GeometrySource source;
    source.semantic = semantic;
    source.componentsPerVector = 3;
    source.bytesPerComponent = 4;
    source.dataStride = 12;
    source.vectorCount = count;
    source.borrowed = {reinterpret_cast<const std::uint8_t*>(vectors), std::size_t{count} * 12};
    source.keeper = keeper;
    return source;
}

// Writes 32-bit values into a block sized beforehand.
struct U32Writer {
    std::uint8_t* at;
    void put(std::uint32_t value) {
        std::memcpy(at, &value, 4);
        at += 4;
    }
};

// Faces stay as assimp keeps them without triangulation: polygons of 3 or more corners, lines, points.
// Corners are renumbered through joined (see joinIdenticalVertices) when it is not empty.
std::shared_ptr<ImportScene::Geometry> geometry(const aiMesh& mesh,
                                                const std::shared_ptr<const ImportScene::Material>& material,
                                                const std::shared_ptr<const aiScene>& scene,
                                                std::span<const std::uint32_t> joined) {
    if (mesh.mNumVertices == 0 || mesh.mVertices == nullptr) return nullptr;
    auto out = std::make_shared<ImportScene::Geometry>();
    out->sources.push_back(floatSource(ImportScene::Semantic::vertex, mesh.mVertices, mesh.mNumVertices, scene));
    if (mesh.mNormals) {
        out->sources.push_back(floatSource(ImportScene::Semantic::normal, mesh.mNormals, mesh.mNumVertices, scene));
    }
    if (mesh.mTextureCoords[0]) {
        out->sources.push_back(
            floatSource(ImportScene::Semantic::texcoord, mesh.mTextureCoords[0], mesh.mNumVertices, scene));
    }
    if (mesh.mColors[0]) {
        // Four floats per vertex, as the file gave them (PLY's bytes over 255): sRGB.
        auto colors = floatSource(ImportScene::Semantic::color, nullptr, mesh.mNumVertices, scene);
        colors.componentsPerVector = 4;
        colors.dataStride = 16;
        colors.borrowed = {reinterpret_cast<const std::uint8_t*>(mesh.mColors[0]), std::size_t{mesh.mNumVertices} * 16};
        out->sources.push_back(std::move(colors));
    }
    ImportScene::GeometryElement polygons, lines, points;
    polygons.primitiveType = ImportScene::PrimitiveType::polygon;
    lines.primitiveType = ImportScene::PrimitiveType::line;
    points.primitiveType = ImportScene::PrimitiveType::point;
    // Counted first, so each index block is allocated once: the polygons' corner counts, then their corners.
    std::size_t polygonCorners = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices == 0 || face.mIndices == nullptr) continue;
        ImportScene::GeometryElement& element =
            face.mNumIndices >= 3 ? polygons : face.mNumIndices == 2 ? lines : points;
        ++element.primitiveCount;
        if (&element == &polygons) polygonCorners += face.mNumIndices;
    }
    // Faces that are all triangles need no vertex counts.
    const bool allTriangles = polygonCorners == static_cast<std::size_t>(polygons.primitiveCount) * 3;
    if (allTriangles) polygons.primitiveType = ImportScene::PrimitiveType::triangles;
    const std::size_t countBytes = allTriangles ? 0 : static_cast<std::size_t>(polygons.primitiveCount) * 4;
    // Without normals the generated ones' indices follow as one more block: room for it now, untouched
    // until then, spares normal generation moving the block.
    polygons.data.reserve(countBytes + polygonCorners * (mesh.mNormals ? 4 : 8));
    polygons.data.resize(countBytes + polygonCorners * 4);
    lines.data.resize(static_cast<std::size_t>(lines.primitiveCount) * 2 * 4);
    points.data.resize(static_cast<std::size_t>(points.primitiveCount) * 4);
    U32Writer counts{polygons.data.data()};
    U32Writer corners{polygons.data.data() + countBytes};
    U32Writer lineCorners{lines.data.data()}, pointCorners{points.data.data()};
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices == 0 || face.mIndices == nullptr) continue;
        U32Writer& out = face.mNumIndices >= 3 ? corners : face.mNumIndices == 2 ? lineCorners : pointCorners;
        if (face.mNumIndices >= 3 && !allTriangles) counts.put(face.mNumIndices);
        if (joined.empty()) {
            for (unsigned i = 0; i < face.mNumIndices; ++i) out.put(face.mIndices[i]);
        } else {
            // An index past the vertices stays past them, for the extractor to drop its triangle.
            for (unsigned i = 0; i < face.mNumIndices; ++i) {
                const unsigned index = face.mIndices[i];
                out.put(index < joined.size() ? joined[index] : UINT32_MAX);
            }
        }
    }
    for (auto* element : {&polygons, &lines, &points}) {
        if (element->primitiveCount > 0) out->elements.push_back(std::move(*element));
    }
    if (material) out->materials.push_back(material);
    return out;
}

std::string lightingModel(const aiMaterial& material) {
    int mode = 0;
    if (material.Get(AI_MATKEY_SHADING_MODEL, mode) != AI_SUCCESS) return ImportScene::LightingModel::blinn;
    switch (mode) {
    case aiShadingMode_Gouraud: return ImportScene::LightingModel::lambert;
    case aiShadingMode_Phong: return ImportScene::LightingModel::phong;
    case aiShadingMode_NoShading: return ImportScene::LightingModel::constant;
    case aiShadingMode_PBR_BRDF:
    case aiShadingMode_CookTorrance: return ImportScene::LightingModel::physicallyBased;
    default: return ImportScene::LightingModel::blinn;
    }
}

std::shared_ptr<const ImportScene::Material> material(const aiMaterial& source) {
    auto out = std::make_shared<ImportScene::Material>();
    aiString name;
    if (source.Get(AI_MATKEY_NAME, name) == AI_SUCCESS) out->name = name.C_Str();
    out->lightingModelName = lightingModel(source);
    aiString texture;
    aiColor4D diffuse;
    if (source.GetTexture(aiTextureType_DIFFUSE, 0, &texture) == AI_SUCCESS && texture.length > 0 &&
        texture.data[0] != '*') {
        // Texture paths are file names, relative to the model's folder unless absolute.
        out->diffuse = normalizedName(texture.C_Str());
    } else if (source.Get(AI_MATKEY_COLOR_DIFFUSE, diffuse) == AI_SUCCESS) {
        out->diffuse = ImportScene::Color{diffuse.r, diffuse.g, diffuse.b, diffuse.a};
    }
    ai_real value = 0;
    if (source.Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS) out->transparency = value;
    if (source.Get(AI_MATKEY_METALLIC_FACTOR, value) == AI_SUCCESS) out->metalness = static_cast<double>(value);
    if (source.Get(AI_MATKEY_ROUGHNESS_FACTOR, value) == AI_SUCCESS) out->roughness = static_cast<double>(value);
    int twoSided = 0;
    if (source.Get(AI_MATKEY_TWOSIDED, twoSided) == AI_SUCCESS) out->isDoubleSided = twoSided != 0;
    return out;
}

struct Conversion {
    std::shared_ptr<const aiScene> owned;
    const aiScene& scene;
    std::vector<std::shared_ptr<const ImportScene::Material>> materials;
    std::set<std::string> cameraNames;
    std::set<std::string> lightNames;
    // The new vertex numbers of each mesh whose vertices were joined, by mesh index.
    std::vector<HugePageVector<std::uint32_t>> joined;

    std::shared_ptr<ImportScene::Node> meshNode(unsigned meshIndex, const std::string& name) const {
        if (meshIndex >= scene.mNumMeshes || scene.mMeshes[meshIndex] == nullptr) return nullptr;
        const aiMesh& mesh = *scene.mMeshes[meshIndex];
        const auto& meshMaterial = mesh.mMaterialIndex < materials.size() ? materials[mesh.mMaterialIndex] : nullptr;
        auto node = std::make_shared<ImportScene::Node>();
        node->name = name.empty() ? mesh.mName.C_Str() : name;
        node->geometry = geometry(mesh, meshMaterial, owned,
                                  meshIndex < joined.size() ? std::span<const std::uint32_t>(joined[meshIndex])
                                                            : std::span<const std::uint32_t>());
        return node;
    }

    // A node with several meshes gets one child per mesh, ahead of its own children.
    std::shared_ptr<ImportScene::Node> node(const aiNode& source, int depth) const {
        auto out = std::make_shared<ImportScene::Node>();
        out->name = source.mName.C_Str();
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) out->transform.at(r, c) = source.mTransformation[r][c];
        }
        out->hasCamera = cameraNames.contains(out->name);
        out->hasLight = lightNames.contains(out->name);
        if (source.mNumMeshes == 1) {
            if (auto mesh = meshNode(source.mMeshes[0], out->name)) out->geometry = mesh->geometry;
        } else {
            for (unsigned m = 0; m < source.mNumMeshes; ++m) {
                if (auto mesh = meshNode(source.mMeshes[m], out->name)) out->children.push_back(std::move(mesh));
            }
        }
        if (depth < 256) {
            for (unsigned c = 0; c < source.mNumChildren; ++c) {
                if (source.mChildren[c]) out->children.push_back(node(*source.mChildren[c], depth + 1));
            }
        }
        return out;
    }
};

// One vector of a stream as two words, read where it lies.
struct VectorBits {
    std::uint64_t xy;
    std::uint32_t z;
};
VectorBits bitsAt(const aiVector3D* stream, unsigned i) {
    VectorBits bits;
    const auto* at = reinterpret_cast<const std::uint8_t*>(stream) + std::size_t{i} * 12;
    std::memcpy(&bits.xy, at, 8);
    std::memcpy(&bits.z, at + 8, 4);
    return bits;
}

// The join for one set of streams: the position, and the normal and first texture coordinate when the mesh
// has them. Fixed at compile time, so the hash and the comparison, which run for every corner, are straight
// loads and arithmetic.
template <bool withNormals, bool withTexcoords>
HugePageVector<std::uint32_t> joinStreams(aiMesh& mesh) {
    const unsigned n = mesh.mNumVertices;
    aiVector3D* const positions = mesh.mVertices;
    aiVector3D* const normals = mesh.mNormals;
    aiVector3D* const texcoords = mesh.mTextureCoords[0];
    // Independent multiplies, folded once: a chain of mixing steps per vector cost more than the table
    // look-up itself. The table takes the high bits.
    const auto hash = [&](unsigned v) {
        VectorBits b = bitsAt(positions, v);
        std::uint64_t h = (b.xy * 0xff51afd7ed558ccdull) ^ (b.z * 0xc4ceb9fe1a85ec53ull);
        if constexpr (withNormals) {
            b = bitsAt(normals, v);
            h += (b.xy * 0x9e3779b97f4a7c15ull) ^ (b.z * 0x632be59bd9b4e019ull);
        }
        if constexpr (withTexcoords) {
            b = bitsAt(texcoords, v);
            h += (b.xy * 0xbf58476d1ce4e5b9ull) ^ (b.z * 0x94d049bb133111ebull);
        }
        h ^= h >> 32;
        return (h * 0x9e3779b97f4a7c15ull) >> 16;
    };
    // Without branches: which word differs would be a guess for the processor.
    const auto same = [&](unsigned a, unsigned b) {
        const auto differ = [a, b](const aiVector3D* stream) {
            const VectorBits x = bitsAt(stream, a), y = bitsAt(stream, b);
            return (x.xy ^ y.xy) | (x.z ^ y.z);
        };
        std::uint64_t difference = differ(positions);
        if constexpr (withNormals) difference |= differ(normals);
        if constexpr (withTexcoords) difference |= differ(texcoords);
        return difference == 0;
    };
    constexpr std::uint32_t empty = UINT32_MAX;
    // A vertex's twins are mostly in nearby faces: a small cache of recent vertices answers them before the
    // table. The table starts with room for half the vertices at half load, enough for a closed mesh of
    // triangles, whose corners share a vertex six ways, to be joined without regrowing it (each regrowth
    // places every kept vertex again); it doubles at half full.
    constexpr std::size_t recentSize = 4096;
    std::vector<std::uint32_t> recent(recentSize, empty);
    std::size_t tableSize = 1024;
    while (tableSize < n / 2) tableSize *= 2;
    HugePageVector<std::uint32_t> slots(tableSize, empty);  // the new index of a kept vertex
    std::size_t mask = slots.size() - 1;
    HugePageVector<std::uint32_t> remap(n);
    std::uint32_t kept = 0;
    // A new vertex's probe is the join's one miss in the cache: the slot a vertex a few on will probe
    // first is asked for ahead of time.
    constexpr unsigned ahead = 8;
    for (unsigned v = 0; v < n; ++v) {
        if (v + ahead < n) __builtin_prefetch(slots.data() + (hash(v + ahead) & mask));
        const std::uint64_t h = hash(v);
        std::uint32_t& seen = recent[(h >> 36) & (recentSize - 1)];
        if (seen != empty && same(v, seen)) {
            remap[v] = seen;
            continue;
        }
        std::size_t i = h & mask;
        while (slots[i] != empty && !same(v, slots[i])) i = (i + 1) & mask;
        if (slots[i] == empty) {
            positions[kept] = positions[v];
            if constexpr (withNormals) normals[kept] = normals[v];
            if constexpr (withTexcoords) texcoords[kept] = texcoords[v];
            slots[i] = kept++;
        }
        remap[v] = seen = slots[i];
        if (std::size_t{kept} * 2 > slots.size()) {
            slots.assign(slots.size() * 2, empty);
            mask = slots.size() - 1;
            for (std::uint32_t k = 0; k < kept; ++k) {
                std::size_t j = hash(k) & mask;
                while (slots[j] != empty) j = (j + 1) & mask;
                slots[j] = k;
            }
        }
    }
    if (kept == n) return {};
    mesh.mNumVertices = kept;
    return remap;
}

// Vertices equal bit for bit in position, normal and texture coordinate become one, in first-use order, as
// an indexed format stores them: assimp keeps every corner of an STL or OBJ face apart, three vertices a
// triangle, which spends the vertex limit long before the triangle limit. A mesh with any other vertex
// data is left alone. The arrays are compacted in place (a vertex only ever moves down); the answer is the
// new number of every old vertex, for the faces to be read through, or empty when nothing was joined.
HugePageVector<std::uint32_t> joinIdenticalVertices(aiMesh& mesh) {
    const unsigned n = mesh.mNumVertices;
    if (n < 2 || mesh.mVertices == nullptr || mesh.mTangents || mesh.mBitangents || mesh.mNumBones > 0 ||
        mesh.mNumAnimMeshes > 0) {
        return {};
    }
    for (unsigned c = 0; c < AI_MAX_NUMBER_OF_COLOR_SETS; ++c) {
        if (mesh.mColors[c]) return {};
    }
    for (unsigned t = 1; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
        if (mesh.mTextureCoords[t]) return {};
    }
    const bool withNormals = mesh.mNormals != nullptr, withTexcoords = mesh.mTextureCoords[0] != nullptr;
    if (withNormals && withTexcoords) return joinStreams<true, true>(mesh);
    if (withNormals) return joinStreams<true, false>(mesh);
    if (withTexcoords) return joinStreams<false, true>(mesh);
    return joinStreams<false, false>(mesh);
}

std::uint64_t limit(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// A payload within the limits has no more corners than its triangles have: more only feed assimp.
std::uint64_t cornerLimit(const ModelPreviewLimits& limits) {
    std::uint64_t corners;
    return checkedMultiply(limit(limits.maxTriangles), 3, corners) ? corners : UINT64_MAX;
}

bool withinLimits(const AssetHeaderCheck::ItemCounts& counts, const ModelPreviewLimits& limits) {
    const std::uint64_t triangles = limit(limits.maxTriangles);
    return counts.faces <= triangles && counts.triangles <= triangles && counts.corners <= cornerLimit(limits) &&
           counts.meshes <= limit(limits.maxMeshes);
}

// The same counts over what assimp built, before normals are generated or anything is copied.
bool withinLimits(const aiScene& scene, const ModelPreviewLimits& limits) {
    AssetHeaderCheck::ItemCounts counts;
    std::uint64_t vertices = 0;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh* mesh = scene.mMeshes[m];
        if (mesh == nullptr) continue;
        vertices += mesh->mNumVertices;
        counts.faces += mesh->mNumFaces;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const unsigned corners = mesh->mFaces[f].mNumIndices;
            counts.corners += corners;
            if (corners > 2) counts.triangles += corners - 2;
        }
    }
    return withinLimits(counts, limits) && vertices <= std::max(cornerLimit(limits), limit(limits.maxVertices));
}

}  // namespace

bool canImportFileExtension(const std::string& extension) {
    return extension == "obj" || extension == "stl" || extension == "ply";
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> topLevelObjects(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries) {
    return topLevelObjects(HugePageVector<std::uint8_t>(bytes.begin(), bytes.end()), folder, extension, limits,
                           missingLibraries);
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> assimpTopLevelObjects(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries) {
    return assimpTopLevelObjects(HugePageVector<std::uint8_t>(bytes.begin(), bytes.end()), folder, extension, limits,
                                 missingLibraries);
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> topLevelObjects(
    HugePageVector<std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries) {
    if (extension != "stl") return assimpTopLevelObjects(std::move(bytes), folder, extension, limits, missingLibraries);
    const auto refuse = [](Error error, std::string reason) { return unexpected(Refusal{error, std::move(reason)}); };
    if (bytes.empty()) return refuse(Error::tooLarge, "the file is empty");
    const auto counts = AssetHeaderCheck::itemCounts(extension, bytes);
    if (!counts) return refuse(Error::failed, extension + ": the header's counts do not fit the file");
    if (!withinLimits(*counts, limits)) return refuse(Error::tooComplex, "more faces than the limits allow");
    return StlReader::topLevelObjects(bytes, limits);
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> assimpTopLevelObjects(
    HugePageVector<std::uint8_t> bytes, const std::filesystem::path& folder, const std::string& extension,
    const ModelPreviewLimits& limits, std::vector<std::string>* missingLibraries) {
    const auto refuse = [](Error error, std::string reason) { return unexpected(Refusal{error, std::move(reason)}); };
    if (!canImportFileExtension(extension)) return refuse(Error::unsupportedFormat, "not a format of this road");
    if (bytes.empty()) return refuse(Error::tooLarge, "the file is empty");
    const auto counts = AssetHeaderCheck::itemCounts(extension, bytes);
    // Counts the file's own size cannot hold: a damaged or truncated file.
    if (!counts) return refuse(Error::failed, extension + ": the header's counts do not fit the file");
    if (!withinLimits(*counts, limits)) return refuse(Error::tooComplex, "more faces than the limits allow");

    std::map<std::string, std::vector<std::uint8_t>> files;
    if (extension == "obj") {
        std::vector<std::span<const std::uint8_t>> libraries;
        std::set<std::string> tried;
        for (const auto& line : materialLibraries(bytes)) {
            bool found = false;
            for (const auto& name : line) {
                found |= files.contains(name);
                if (!tried.insert(name).second) continue;
                const UniqueFd side = TextureFiles::openInside(folder, name);
                if (!side) continue;
                auto sideBytes = TextureFiles::readAll(side.get(), maxSideFileSize);
                if (!sideBytes) continue;
                libraries.emplace_back(files.emplace(name, std::move(*sideBytes)).first->second);
                found = true;
            }
            // Named as the file writes it, once however often it is named.
            if (!found && missingLibraries &&
                std::find(missingLibraries->begin(), missingLibraries->end(), line.front()) == missingLibraries->end())
                missingLibraries->push_back(line.front());
        }
        if (!AssetHeaderCheck::materialsWithin(libraries, limit(limits.maxMaterials))) {
            return refuse(Error::tooComplex, "more materials than the limits allow");
        }
    }
    // The model's own name carries only the extension, so the extension picks the one importer that runs.
    const std::string modelName = "model." + extension;

    Assimp::Importer importer;
    auto* handed = new HandedFiles(modelName, std::move(bytes), std::move(files));
    importer.SetIOHandler(handed);  // the importer owns it
    const aiScene* scene = nullptr;
    try {
        // No triangulation: polygons reach the extractor as polygons; vertices are joined by our own step
        // below. Texture rows are stored from the top, so v is flipped to start there.
        scene = importer.ReadFile(modelName, aiProcess_FlipUVs);
    } catch (...) {
        scene = nullptr;
    }
    handed->forget();
    if (scene == nullptr || scene->mRootNode == nullptr) {
        // A file with no face at all holds no model; one whose faces assimp could not read is damaged.
        const std::string reason = importer.GetErrorString();
        if (counts->faces == 0 && extension != "stl") return refuse(Error::emptyModel, reason);
        return refuse(Error::failed, reason.empty() ? extension + ": not readable" : reason);
    }
    // The geometries read their vectors from the scene itself, so it lives as long as they do.
    aiScene* orphan = importer.GetOrphanedScene();
    std::shared_ptr<const aiScene> owned(orphan);
    if (!withinLimits(*scene, limits)) return refuse(Error::tooComplex, "more faces or vertices than the limits allow");
    Conversion conversion{
        .owned = owned, .scene = *scene, .materials = {}, .cameraNames = {}, .lightNames = {}, .joined = {}};
    // PLY stores shared vertices already; assimp's STL and OBJ readers give every corner its own.
    if (extension == "stl" || extension == "obj") {
        conversion.joined.resize(orphan->mNumMeshes);
        for (unsigned m = 0; m < orphan->mNumMeshes; ++m) {
            if (orphan->mMeshes[m]) conversion.joined[m] = joinIdenticalVertices(*orphan->mMeshes[m]);
        }
    }
    for (unsigned m = 0; m < scene->mNumMaterials; ++m) {
        conversion.materials.push_back(scene->mMaterials[m] ? material(*scene->mMaterials[m]) : nullptr);
    }
    for (unsigned c = 0; c < scene->mNumCameras; ++c) conversion.cameraNames.insert(scene->mCameras[c]->mName.C_Str());
    for (unsigned l = 0; l < scene->mNumLights; ++l) conversion.lightNames.insert(scene->mLights[l]->mName.C_Str());

    // The root's meshes and children are the top-level objects; the root's own transform is dropped.
    const aiNode& root = *scene->mRootNode;
    std::vector<std::shared_ptr<ImportScene::Node>> objects;
    for (unsigned m = 0; m < root.mNumMeshes; ++m) {
        if (auto mesh = conversion.meshNode(root.mMeshes[m], {})) objects.push_back(std::move(mesh));
    }
    for (unsigned c = 0; c < root.mNumChildren; ++c) {
        if (root.mChildren[c]) objects.push_back(conversion.node(*root.mChildren[c], 1));
    }
    // The faces now live on as index elements; only the vectors are read from the scene from here on.
    for (unsigned m = 0; m < orphan->mNumMeshes; ++m) {
        if (aiMesh* mesh = orphan->mMeshes[m]) {
            delete[] mesh->mFaces;
            mesh->mFaces = nullptr;
            mesh->mNumFaces = 0;
        }
    }
    return objects;
}

}  // namespace bw::AssetRoad
