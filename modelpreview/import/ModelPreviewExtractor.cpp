/*
 * Walks a node tree depth first and turns each visible geometry into flat, indexed triangle meshes
 * in the root's space. For each geometry, GeometryExtraction reads the sources, then the
 * transform, then the elements; that order matters, because the corner joining dereferences the
 * positions and uses the normal matrix set by the first two steps. An element passes through
 * triangulate, joinCorners and addMesh, which stores the mesh in State. State lives for the whole
 * walk, so limits and material numbers apply to the model and not to one node. Unusable geometries
 * and elements are skipped, while an exceeded limit or a position that is not finite ends the
 * extraction.
 */
#include "modelpreview/import/ModelPreviewExtractor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "modelpreview/Float3.h"
#include "modelpreview/HugePages.h"
#include "modelpreview/import/FlatIndexMap.h"
#include "modelpreview/import/HalfFloat.h"
#include "platform/CheckedArithmetic.h"
#include <utility>

namespace bw::ModelPreviewExtractor {

namespace {

using ImportScene::Geometry;
using ImportScene::GeometryElement;
using ImportScene::GeometrySource;
using ImportScene::PrimitiveType;
using ImportScene::Semantic;
using Error = ModelPreviewImportError;

struct State {
    ModelPreviewLimits limits;
    std::vector<ModelPreviewPayload::Mesh> meshes;
    std::vector<ModelPreviewPayload::Material> materials;
    // Keyed by address, so one material object used by many elements gets one entry, while two
    // equal objects get two.
    std::unordered_map<const ImportScene::Material*, std::int32_t> materialIndices;
    TextureStore textures;
    std::int64_t vertices = 0;
    std::int64_t triangles = 0;

    Expected<std::int32_t, Error> materialIndex(const ImportScene::Material& material) {
        if (auto found = materialIndices.find(&material); found != materialIndices.end()) return found->second;
        // Tested only after the lookup, so a full table still serves materials it already holds.
        // With maxMaterials 2, a third distinct material fails but the first two can be reused.
        if (static_cast<std::int64_t>(materials.size()) >= limits.maxMaterials) return unexpected(Error::tooComplex);
        const auto index = static_cast<std::int32_t>(materials.size());
        materials.push_back(makeMaterial(material, textures));
        materialIndices.emplace(&material, index);
        return index;
    }
};

// What makes two corners the same vertex when the channels differ. Position and normal are
// compared by index, but u and v hold the bits of the texture coordinate itself.
struct Corner {
    std::uint32_t position = 0;
    std::uint32_t normal = 0;
    std::uint32_t u = 0;
    std::uint32_t v = 0;
    bool operator==(const Corner&) const = default;
};

struct CornerHash {
    std::size_t operator()(const Corner& c) const {
        // The u and v half is mixed before the XOR. Without that, every corner whose position
        // equals u and whose normal equals v would cancel to zero and collide.
        return static_cast<std::size_t>(mixBits((static_cast<std::uint64_t>(c.position) << 32 | c.normal) ^
                                                mixBits(static_cast<std::uint64_t>(c.u) << 32 | c.v)));
    }
};


// The first n components of every vector. Sources of 32-bit floats are read where they lie; others are
// converted once into a packed copy.
class FloatVectors {
public:
    std::int64_t count() const { return count_; }

    // The first N floats of vector i (N at most the n the vectors were made for).
    template <std::size_t N>
    void read(std::int64_t i, float* out) const {
        // Copied bytewise because the source may start at any offset, so the floats need not be
        // aligned. The index is not checked here: callers keep i below count().
        std::memcpy(out, base_ + i * stride_, N * 4);
    }
    float component(std::int64_t i, std::int64_t k) const {
        float value;
        std::memcpy(&value, base_ + i * stride_ + k * 4, 4);
        return value;
    }

    // None when the source's layout does not fit its data.
    static std::optional<FloatVectors> of(const GeometrySource& source, std::int64_t n) {
        const std::int64_t bpc = source.bytesPerComponent;
        // More components than n are fine, as the rest are stepped over: a four-component source
        // read with n = 3 gives its first three.
        if (!source.usesFloatComponents || source.componentsPerVector < n) return std::nullopt;
        if (bpc != 2 && bpc != 4 && bpc != 8) return std::nullopt;
        if (source.vectorCount < 1 || source.dataOffset < 0) return std::nullopt;
        std::int64_t stride = source.dataStride;
        // A stride of zero means tightly packed vectors: three components of 4 bytes give 12.
        if (stride == 0 && !checkedMultiply(bpc, source.componentsPerVector, stride)) return std::nullopt;
        // Also refuses negative strides, so every vector lies at or after dataOffset.
        if (stride < n * bpc) return std::nullopt;
        // offset + stride * (count - 1) + n * bpc, refused on overflow.
        std::int64_t span, needed;
        // The last vector needs only its n components, not a whole stride. With offset 12, stride
        // 32, 10 vectors and n = 3 floats, 12 + 288 + 12 = 312 bytes are enough.
        if (!checkedMultiply(stride, source.vectorCount - 1, span) || !checkedAdd(source.dataOffset, span, needed) ||
            !checkedAdd(needed, n * bpc, needed) || needed > static_cast<std::int64_t>(source.bytes().size())) {
            return std::nullopt;
        }
        std::optional<FloatVectors> out(std::in_place);
        out->n_ = n;
        out->count_ = source.vectorCount;
        const std::uint8_t* base = source.bytes().data() + source.dataOffset;
        // This case borrows the source's bytes, so the source has to outlive the result.
        if (bpc == 4) {
            out->base_ = base;
            out->stride_ = stride;
            return out;
        }
        // The product cannot overflow: the stride is at least n * bpc, so the range check above
        // already showed that this many components fit in the data.
        out->converted_.reserve(static_cast<std::size_t>(source.vectorCount * n));
        for (std::int64_t i = 0; i < source.vectorCount; ++i) {
            const std::uint8_t* vector = base + i * stride;
            for (std::int64_t k = 0; k < n; ++k) {
                const std::uint8_t* at = vector + k * bpc;
                if (bpc == 8) {
                    double d;
                    std::memcpy(&d, at, 8);
                    out->converted_.push_back(static_cast<float>(d));
                } else {
                    // Half floats are put together low byte first: the bytes 0x00, 0x3C make
                    // 0x3C00, which is 1.0.
                    out->converted_.push_back(halfToFloat(static_cast<std::uint16_t>(at[0] | at[1] << 8)));
                }
            }
        }
        // Taken after the last push_back, when the buffer can no longer move.
        out->base_ = reinterpret_cast<const std::uint8_t*>(out->converted_.data());
        out->stride_ = n * 4;
        return out;
    }

    // A move keeps converted_'s buffer, so base_ stays valid; a copy would not.
    FloatVectors() = default;
    FloatVectors(FloatVectors&&) = default;
    FloatVectors& operator=(FloatVectors&&) = default;
    FloatVectors(const FloatVectors&) = delete;
    FloatVectors& operator=(const FloatVectors&) = delete;

private:
    const std::uint8_t* base_ = nullptr;
    std::int64_t stride_ = 0;
    std::int64_t n_ = 0;
    std::int64_t count_ = 0;
    std::vector<float> converted_;  // base_ points here for sources that are not 32-bit floats
};

const GeometrySource* firstSource(const Geometry& geometry, Semantic semantic) {
    for (const auto& source : geometry.sources) {
        if (source.semantic == semantic) return &source;
    }
    return nullptr;
}

// The two lists run in parallel: entry i of sourceChannels belongs to source i. Like firstSource
// it settles on the first source of the semantic, so both describe the same one. A missing or
// negative entry gives channel 0, so a geometry without a channel list has all its attributes on
// one shared channel.
std::int64_t sourceChannels(Semantic semantic, const Geometry& geometry) {
    for (std::size_t i = 0; i < geometry.sources.size(); ++i) {
        if (geometry.sources[i].semantic != semantic) continue;
        if (i >= geometry.sourceChannels.size()) return 0;
        return geometry.sourceChannels[i] > 0 ? geometry.sourceChannels[i] : 0;
    }
    return 0;
}

// Index values of one element, read on demand.
struct IndexValues {
    const std::uint8_t* data;
    std::int64_t width;
    std::int64_t count;

    // The index i is not checked; triangulate compares the number of values with what it needs
    // before it reads them.
    std::uint32_t operator[](std::int64_t i) const {
        const std::uint8_t* at = data + i * width;
        if (width == 1) return at[0];
        if (width == 2) return static_cast<std::uint32_t>(at[0] | at[1] << 8);
        // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24
        // does not fit a signed int.
        return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    }
};

// 32-bit values, read where they lie: corner c's channel j is value c x cornerStride + j x channelStep
// (channels interleaved, or in blocks of one value a corner).
struct CornerValues {
    const std::uint8_t* bytes = nullptr;
    // Counted in values, not bytes or corners: corners times channels.
    std::size_t size = 0;
    std::size_t cornerStride = 1;
    std::size_t channelStep = 0;

    // For two triangles with two channels, channel 1 of corner 2 is value 2 * 2 + 1 = 5 when
    // interleaved, and value 2 + 6 = 8 in blocks of six corners.
    std::uint32_t at(std::size_t corner, std::size_t channel) const {
        std::uint32_t value;
        std::memcpy(&value, bytes + (corner * cornerStride + channel * channelStep) * 4, 4);
        return value;
    }
    bool empty() const { return size == 0; }
};

// Every triangle corner's channel values, channelCount a corner, made in out; none when the element cannot
// be used. The common layout, one channel of 32-bit triangle indices, is the list already: its values are
// read where they lie, and out is left alone.
std::optional<CornerValues> triangulate(PrimitiveType type, const IndexValues& values, std::int64_t channels,
                                        bool interleaved, std::int64_t primitives, const ModelPreviewLimits& limits,
                                        std::vector<std::uint32_t>& out) {
    const std::int64_t n = values.count;
    out.clear();
    // Called only once out is filled, because it takes the buffer's address. Corners are always
    // written interleaved, whatever the input layout, hence the stride of channels and the step of
    // 1.
    const auto made = [&] {
        return CornerValues{reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), static_cast<std::size_t>(channels), 1};
    };
    // Channel j of corner k, for channel blocks of blockLength values starting at start.
    auto pushCorner = [&](std::int64_t start, std::int64_t blockLength, std::int64_t k) {
        for (std::int64_t j = 0; j < channels; ++j) {
            out.push_back(values[start + (interleaved ? k * channels + j : j * blockLength + k)]);
        }
    };
    std::int64_t needed;
    switch (type) {
    case PrimitiveType::triangles: {
        std::int64_t corners;
        // Surplus values at the end are ignored; too few refuse the element. The checked products
        // also guard the pointer arithmetic of the in-place case below.
        if (!checkedMultiply(primitives, 3, corners) || !checkedMultiply(corners, channels, needed) || n < needed) return std::nullopt;
        // 32-bit triangle lists, interleaved or in blocks (as normal generation leaves them), are read
        // where they lie.
        if (values.width == 4) {
            return interleaved || channels == 1
                       ? CornerValues{values.data, static_cast<std::size_t>(needed), static_cast<std::size_t>(channels), 1}
                       : CornerValues{values.data, static_cast<std::size_t>(needed), 1, static_cast<std::size_t>(corners)};
        }
        out.reserve(static_cast<std::size_t>(needed));
        for (std::int64_t k = 0; k < corners; ++k) pushCorner(0, corners, k);
        return made();
    }
    case PrimitiveType::triangleStrip: {
        std::int64_t length;
        // A strip of N triangles has N + 2 corners, each triangle after the first adding one.
        if (!checkedAdd(primitives, 2, length) || !checkedMultiply(length, channels, needed) || n < needed) return std::nullopt;
        std::int64_t reserved;
        // The plain primitives * 3 is bounded, because the check above showed that primitives + 2
        // does not exceed the number of values held in memory.
        if (!checkedMultiply(primitives * 3, channels, reserved)) return std::nullopt;
        out.reserve(static_cast<std::size_t>(reserved));
        for (std::int64_t t = 0; t < primitives; ++t) {
            // Every second triangle of a strip runs the other way round, so its first two corners
            // are swapped to keep one winding: t = 0 gives 0, 1, 2 and t = 1 gives 2, 1, 3.
            const bool odd = (t & 1) != 0;
            pushCorner(0, length, odd ? t + 1 : t);
            pushCorner(0, length, odd ? t : t + 1);
            pushCorner(0, length, t + 2);
        }
        return made();
    }
    case PrimitiveType::polygon: {
        // Polygon data starts with one corner count per polygon, and the channel values follow. A
        // quad and a triangle on one channel are 4, 3 and then seven indices: nine values, giving
        // 2 + 1 = 3 triangles.
        if (n < primitives) return std::nullopt;
        std::int64_t sum = 0;
        std::int64_t fanTriangles = 0;
        for (std::int64_t i = 0; i < primitives; ++i) {
            const std::int64_t m = values[i];
            sum += m;
            // Tested at every step, so the sum stops growing soon after it passes n and cannot
            // overflow.
            if (sum > n) return std::nullopt;
            if (m >= 3) fanTriangles += m - 2;
        }
        // The fan can hold many more triangles than there are polygons, so the limit is tested
        // again here, before memory is reserved for them.
        if (fanTriangles > limits.maxTriangles) return std::nullopt;
        if (!checkedMultiply(channels, sum, needed) || !checkedAdd(needed, primitives, needed) || needed > n) return std::nullopt;
        out.reserve(static_cast<std::size_t>(fanTriangles * 3 * channels));
        std::int64_t first = 0;
        for (std::int64_t i = 0; i < primitives; ++i) {
            const std::int64_t m = values[i];
            // Each polygon becomes a fan around its first corner: a quad starting at 0 gives 0, 1,
            // 2 and 0, 2, 3. With fewer than three corners the loop does not run, but first still
            // moves past them so that later polygons stay aligned.
            for (std::int64_t k = 1; k + 1 < m; ++k) {
                pushCorner(primitives, sum, first);
                pushCorner(primitives, sum, first + k);
                pushCorner(primitives, sum, first + k + 1);
            }
            first += m;
        }
        return made();
    }
    case PrimitiveType::line:
    // Lines and points have no surface to show, so the caller skips such an element.
    case PrimitiveType::point:
        return std::nullopt;
    }
    return std::nullopt;
}

using Matrix3 = std::array<float, 9>;  // row-major here: row r, column c at r * 3 + c

float determinant(const Matrix3& a) {
    return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// The transpose of the inverse: the cofactor matrix divided by the determinant.
Matrix3 inverseTranspose(const Matrix3& a, float det) {
    // The inverse is the transposed cofactor matrix over the determinant, so leaving out the
    // transpose gives the inverse transpose directly. A scale of 2 along x has determinant 2 and
    // cofactors 1, 2, 2 on the diagonal, which become 0.5, 1, 1. The determinant must not be zero.
    Matrix3 c{
        a[4] * a[8] - a[5] * a[7], -(a[3] * a[8] - a[5] * a[6]), a[3] * a[7] - a[4] * a[6],
        -(a[1] * a[8] - a[2] * a[7]), a[0] * a[8] - a[2] * a[6], -(a[0] * a[7] - a[1] * a[6]),
        a[1] * a[5] - a[2] * a[4], -(a[0] * a[5] - a[2] * a[3]), a[0] * a[4] - a[1] * a[3],
    };
    const float inverse = 1.0f / det;
    for (float& value : c) value *= inverse;
    return c;
}

// Comparing bits makes the vertex key exact: a NaN equals itself and so still joins, while 0.0 and
// -0.0 stay apart.
std::uint32_t floatBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Saturates instead of wrapping, so a 32-bit index below the result is below the real count too.
std::uint32_t count32(std::int64_t count) {
    return count > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

// One geometry's meshes, phase by phase: its sources and transform are read once, then each element's
// corners are listed as triangles, joined into vertices, and the mesh handed to the state.
class GeometryExtraction {
public:
    GeometryExtraction(const Geometry& geometry, const Matrix4& transform, State& state)
        : geometry_(geometry), transform_(transform), state_(state) {}

    // False when the geometry has no positions to read: it adds nothing.
    bool readSources();
    void readTransform();
    Expected<void, Error> extractElements();

private:
    // The mesh of one element as its corners are joined: the normals and texture coordinates it takes,
    // until a corner's index is out of range.
    struct MeshUnderWay {
        ModelPreviewPayload::Mesh mesh;
        bool useNormals = false;
        bool useTexcoords = false;
        // The number the next vertex gets, equal to the vertices emitted so far; it starts again
        // at 0 for each mesh.
        std::int32_t nextIndex = 0;
    };
    // Shared channels: the vertex made for each position. Otherwise corners are looked up by position first
    // (the first vertex made there, with the rest of its key), and only the other corners at a position,
    // which most meshes do not have, go to the map.
    struct FirstCorner {
        std::uint32_t normal = 0;
        std::uint32_t u = 0;
        std::uint32_t v = 0;
        // Negative until a vertex has been made at this position.
        std::int32_t index = -1;
    };

    bool readable(const GeometryElement& element) const;
    ModelPreviewPayload::Mesh joinCorners(const CornerValues& values, std::int64_t channels);
    std::int32_t emit(MeshUnderWay& out, std::uint32_t position, std::uint32_t normal, std::uint32_t texcoord) const;
    Expected<void, Error> addMesh(std::int64_t elementNumber, ModelPreviewPayload::Mesh mesh);

    const Geometry& geometry_;
    const Matrix4 transform_;
    State& state_;

    // Set whenever readSources returned true. The three below stay empty when the geometry lacks
    // the attribute or its layout cannot be read.
    std::optional<FloatVectors> positions_;
    std::optional<FloatVectors> normals_;
    std::optional<FloatVectors> texcoords_;
    std::optional<FloatVectors> colors_;
    std::int64_t vertexCount_ = 0;
    // Which of a corner's index values selects the position; the next two do the same for normals
    // and texture coordinates.
    std::int64_t vertexChannel_ = 0;
    std::int64_t normalChannel_ = 0;
    std::int64_t texcoordChannel_ = 0;
    std::uint32_t positionCount_ = 0;
    std::uint32_t normalCount_ = 0;
    std::uint32_t texcoordCount_ = 0;

    Matrix3 normalMatrix_{};
    bool mirrored_ = false;

    // Scratch kept from one element to the next.
    HugePageVector<std::int32_t> remap_;
    // The corner values being joined may point into this buffer, so it must not change until
    // joinCorners has returned.
    std::vector<std::uint32_t> triangulated_;
    HugePageVector<FirstCorner> firstCorners_;
    FlatIndexMap<Corner, CornerHash> corners_;
};

bool GeometryExtraction::readSources() {
    const GeometrySource* vertexSource = firstSource(geometry_, Semantic::vertex);
    if (!vertexSource) return false;
    positions_ = FloatVectors::of(*vertexSource, 3);
    if (!positions_) return false;
    vertexCount_ = positions_->count();

    vertexChannel_ = sourceChannels(Semantic::vertex, geometry_);
    normalChannel_ = sourceChannels(Semantic::normal, geometry_);
    texcoordChannel_ = sourceChannels(Semantic::texcoord, geometry_);

    if (const GeometrySource* source = firstSource(geometry_, Semantic::normal)) {
        normals_ = FloatVectors::of(*source, 3);
        // On a shared channel one index picks both position and normal, and joinCorners checks it
        // against the position count only. With 100 positions and 80 normals, index 90 would read
        // past the normals, so they are dropped when the counts differ.
        if (normals_ && normalChannel_ == vertexChannel_ && normals_->count() != vertexCount_) normals_.reset();
    }
    if (const GeometrySource* source = firstSource(geometry_, Semantic::texcoord)) {
        texcoords_ = FloatVectors::of(*source, 2);
        if (texcoords_ && texcoordChannel_ == vertexChannel_ && texcoords_->count() != vertexCount_) texcoords_.reset();
    }
    // Vertex colours (sRGB, as PLY files carry them), taken when they come one per position.
    if (const GeometrySource* source = firstSource(geometry_, Semantic::color)) {
        colors_ = FloatVectors::of(*source, 4);
        // The colour is read with the position's index, so both the channel and the count have to
        // match. The source also needs four components to be read at all.
        if (colors_ && (sourceChannels(Semantic::color, geometry_) != vertexChannel_ || colors_->count() != vertexCount_))
            colors_.reset();
    }
    positionCount_ = count32(vertexCount_);
    normalCount_ = normals_ ? count32(normals_->count()) : 0;
    texcoordCount_ = texcoords_ ? count32(texcoords_->count()) : 0;
    return true;
}

void GeometryExtraction::readTransform() {
    Matrix3 upper;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) upper[r * 3 + c] = transform_.at(r, c);
    }
    const float det = determinant(upper);
    // Normals need the inverse transpose to stay perpendicular to a surface that is scaled
    // unevenly. A flattening transform, such as a scale of 1, 1, 0, has no inverse, so the upper
    // matrix itself is used and the division by zero avoided. Overall length does not matter, as
    // emit normalizes the result.
    normalMatrix_ = std::fabs(det) > FLT_MIN ? inverseTranspose(upper, det) : upper;
    // A negative determinant turns the triangles inside out; joinCorners swaps two corners of each
    // to undo it.
    mirrored_ = det < 0;
}

bool GeometryExtraction::readable(const GeometryElement& element) const {
    const std::int64_t channels = std::max<std::int64_t>(element.indicesChannelCount, 1);
    // A count below one is taken as one channel. An element without the position channel has no
    // corners to place, whereas missing normal or texture channels only cost that attribute.
    if (vertexChannel_ >= channels) return false;
    const std::int64_t width = element.bytesPerIndex;
    if ((width != 1 && width != 2 && width != 4) || channels > 16) return false;
    return element.primitiveCount >= 1;
}

Expected<void, Error> GeometryExtraction::extractElements() {
    std::int64_t elementNumber = -1;
    for (const GeometryElement& element : geometry_.elements) {
        // Skipped elements are counted too, because addMesh picks the material by the element's
        // place in the geometry.
        ++elementNumber;
        if (!readable(element)) continue;
        // Tested before triangulate sizes its buffer from this number. For polygons it counts
        // polygons, and their triangles are tested there.
        if (element.primitiveCount > state_.limits.maxTriangles) return unexpected(Error::tooComplex);
        const std::int64_t channels = std::max<std::int64_t>(element.indicesChannelCount, 1);
        const std::int64_t width = element.bytesPerIndex;
        // Rounds down, so leftover bytes that do not make a whole index are ignored: 7 bytes of
        // 2-byte indices give 3 values.
        const IndexValues indexValues{element.data.data(), width, static_cast<std::int64_t>(element.data.size()) / width};
        const auto list = triangulate(element.primitiveType, indexValues, channels, element.hasInterleavedIndicesChannels,
                                      element.primitiveCount, state_.limits, triangulated_);
        if (!list || list->empty()) continue;
        ModelPreviewPayload::Mesh mesh = joinCorners(*list, channels);
        // Every triangle may have been dropped; an empty mesh then takes neither a place nor a
        // material.
        if (mesh.indices.empty()) continue;
        auto added = addMesh(elementNumber, std::move(mesh));
        if (!added) return added;
    }
    return {};
}

// Appends one vertex to all the arrays in use and returns its number. The indices must already be
// in range, apart from those of an attribute that is switched off, which are not read.
std::int32_t GeometryExtraction::emit(MeshUnderWay& out, std::uint32_t position, std::uint32_t normal,
                                      std::uint32_t texcoord) const {
    ModelPreviewPayload::Mesh& mesh = out.mesh;
    const Matrix4& m = transform_;
    float p[3];
    positions_->read<3>(position, p);
    for (int r = 0; r < 3; ++r) {
        mesh.positions.push_back(m.at(r, 0) * p[0] + m.at(r, 1) * p[1] + m.at(r, 2) * p[2] + m.at(r, 3));
    }
    if (out.useNormals) {
        float n[3];
        normals_->read<3>(normal, n);
        auto row = [&](int r) {
            return normalMatrix_[r * 3] * n[0] + normalMatrix_[r * 3 + 1] * n[1] + normalMatrix_[r * 3 + 2] * n[2];
        };
        // Points up the y axis when the transformed normal cannot be normalized.
        const Float3 unit = Float3{row(0), row(1), row(2)}.normalizedOr({0, 1, 0});
        mesh.normals.push_back(unit.x);
        mesh.normals.push_back(unit.y);
        mesh.normals.push_back(unit.z);
    }
    if (out.useTexcoords) {
        float t[2];
        texcoords_->read<2>(texcoord, t);
        mesh.texcoords.push_back(t[0]);
        mesh.texcoords.push_back(t[1]);
    }
    if (colors_) {
        float c[4];
        colors_->read<4>(position, c);
        for (float channel : c) {
            // Tested for finiteness first, since clamp lets a NaN through and lround has no
            // defined result for it. Rounding is to the nearest step: 0.5 * 255 = 127.5 gives 128.
            const float clamped = std::isfinite(channel) ? std::clamp(channel, 0.0f, 1.0f) : 1.0f;
            mesh.colors.push_back(static_cast<std::uint8_t>(std::lround(clamped * 255)));
        }
    }
    return out.nextIndex++;
}

// The element's triangles as indexed vertices: corners equal in position, normal and texture coordinate
// become one vertex. Degenerate triangles and those with a position out of range are dropped; a normal or
// texture coordinate out of range drops that attribute from the mesh.
ModelPreviewPayload::Mesh GeometryExtraction::joinCorners(const CornerValues& values, std::int64_t channels) {
    MeshUnderWay out;
    // A channel number beyond the element's channels means that it carries no indices for the
    // attribute. This is decided anew for each element.
    out.useNormals = normals_ && normalChannel_ < channels;
    out.useTexcoords = texcoords_ && texcoordChannel_ < channels;
    // When every attribute in use follows the position's index, the position alone identifies the
    // vertex, and a plain array replaces the key comparison and the map.
    const bool shared = (!out.useNormals || normalChannel_ == vertexChannel_) &&
                        (!out.useTexcoords || texcoordChannel_ == vertexChannel_);
    if (shared) {
        // Refilled for every element because vertex numbers start again at 0 in each mesh.
        remap_.assign(static_cast<std::size_t>(vertexCount_), -1);
    } else {
        firstCorners_.assign(static_cast<std::size_t>(vertexCount_), FirstCorner{});
        corners_.reset(0);
    }

    // Room for about one vertex per position (all there can be when the channels are shared), so the
    // arrays seldom move while they fill.
    const std::size_t cornerCount = values.size / static_cast<std::size_t>(channels);
    // With separate channels there can be more vertices than this, and the arrays then grow: a
    // cube has 8 positions but needs 24 vertices for flat normals.
    const std::size_t mostVertices = std::min<std::size_t>(cornerCount, positionCount_);
    ModelPreviewPayload::Mesh& mesh = out.mesh;
    reserveOnHugePages(mesh.indices, cornerCount);
    reserveOnHugePages(mesh.positions, mostVertices * 3);
    if (out.useNormals) reserveOnHugePages(mesh.normals, mostVertices * 3);
    if (out.useTexcoords) reserveOnHugePages(mesh.texcoords, mostVertices * 2);
    if (colors_) reserveOnHugePages(mesh.colors, mostVertices * 4);

    const auto vertexAt = static_cast<std::size_t>(vertexChannel_);
    for (std::size_t t = 0; t + 3 <= cornerCount; t += 3) {
        const std::uint32_t p0 = values.at(t, vertexAt);
        const std::uint32_t p1 = values.at(t + 1, vertexAt);
        const std::uint32_t p2 = values.at(t + 2, vertexAt);
        // The whole triangle is judged before any of its corners is emitted, so a dropped one
        // leaves no unused vertices behind.
        if (p0 >= positionCount_ || p1 >= positionCount_ || p2 >= positionCount_) continue;
        // Compares indices only: different positions with equal coordinates still make a triangle.
        if (p0 == p1 || p1 == p2 || p0 == p2) continue;
        // In a mirrored mesh the corners go 0, 2, 1, which restores the side the triangle faces.
        const int order[3] = {0, mirrored_ ? 2 : 1, mirrored_ ? 1 : 2};
        for (int k : order) {
            const std::size_t corner = t + static_cast<std::size_t>(k);
            const std::uint32_t position = values.at(corner, vertexAt);
            if (shared) {
                std::int32_t& slot = remap_[position];
                if (slot < 0) slot = emit(out, position, position, position);
                mesh.indices.push_back(static_cast<std::uint32_t>(slot));
                continue;
            }
            std::uint32_t normal = 0;
            if (out.useNormals) {
                normal = values.at(corner, static_cast<std::size_t>(normalChannel_));
                if (normal >= normalCount_) {
                    // Switches normals off for the rest of the mesh. Later corners all use normal
                    // 0 in their key, so they are no longer split by it, and the normals gathered
                    // so far are cleared after the loop.
                    out.useNormals = false;
                    normal = 0;
                }
            }
            std::uint32_t texcoord = 0;
            Corner key{position, normal, 0, 0};
            if (out.useTexcoords) {
                texcoord = values.at(corner, static_cast<std::size_t>(texcoordChannel_));
                if (texcoord >= texcoordCount_) {
                    out.useTexcoords = false;
                    texcoord = 0;
                } else {
                    // Values rather than the index, so that equal coordinates stored twice still
                    // join: entries 4 and 9, both (0.5, 1.0), give one vertex.
                    key.u = floatBits(texcoords_->component(texcoord, 0));
                    key.v = floatBits(texcoords_->component(texcoord, 1));
                }
            }
            FirstCorner& first = firstCorners_[position];
            std::int32_t index;
            if (first.index < 0) {
                // The number is stored before emit advances it. If position 7 comes with normal 0,
                // then 1, then 0 again, the first makes the vertex kept here, the second goes to
                // the map and the third matches this entry.
                first = {key.normal, key.u, key.v, out.nextIndex};
                index = emit(out, position, normal, texcoord);
            } else if (first.normal == key.normal && first.u == key.u && first.v == key.v) {
                index = first.index;
            } else {
                const auto [found, inserted] = corners_.tryEmplace(key, out.nextIndex);
                // Emitted only for a new key, so the number just stored in the map is the one this
                // vertex gets.
                if (inserted) emit(out, position, normal, texcoord);
                index = found;
            }
            mesh.indices.push_back(static_cast<std::uint32_t>(index));
        }
    }
    // An attribute switched off midway has fewer entries than there are vertices, so what was
    // gathered cannot be kept.
    if (!out.useNormals) mesh.normals.clear();
    if (!out.useTexcoords) mesh.texcoords.clear();
    // The explicit move is needed because a member of a local is not moved from on return by
    // itself; without it the arrays would be copied.
    return std::move(out.mesh);
}

// The mesh counted against the limits, given its material, and kept.
Expected<void, Error> GeometryExtraction::addMesh(std::int64_t elementNumber, ModelPreviewPayload::Mesh mesh) {
    if (static_cast<std::int64_t>(state_.meshes.size()) >= state_.limits.maxMeshes) return unexpected(Error::tooComplex);
    // The totals run over the whole model: with a limit of 1000 vertices, meshes of 700 and 400
    // fail together. They are not rolled back, since the error ends the extraction.
    state_.vertices += mesh.vertexCount();
    state_.triangles += mesh.triangleCount();
    if (state_.vertices > state_.limits.maxVertices || state_.triangles > state_.limits.maxTriangles) {
        return unexpected(Error::tooComplex);
    }
    // Checked after the transform, so it also catches finite inputs that overflowed in emit. One
    // bad value fails the import instead of dropping the mesh.
    for (float value : mesh.positions) {
        if (!std::isfinite(value)) return unexpected(Error::failed);
    }
    if (!geometry_.materials.empty()) {
        // Materials repeat when there are fewer of them than elements: with two materials,
        // elements 0, 1, 2 take 0, 1, 0.
        const auto& material = geometry_.materials[static_cast<std::size_t>(
            elementNumber % static_cast<std::int64_t>(geometry_.materials.size()))];
        if (material) {
            auto index = state_.materialIndex(*material);
            if (!index) return unexpected(index.error());
            mesh.material = *index;
        }
    }
    // A texture gives the surface its colour; vertex colours tint only an untextured one.
    if (mesh.material >= 0 && state_.materials[static_cast<std::size_t>(mesh.material)].texture >= 0) mesh.colors.clear();
    state_.meshes.push_back(std::move(mesh));
    return {};
}

Expected<void, Error> extractGeometry(const Geometry& geometry, const Matrix4& transform, State& state) {
    GeometryExtraction extraction(geometry, transform, state);
    // A geometry without readable positions counts as success, so the rest of the tree is still
    // extracted.
    if (!extraction.readSources()) return {};
    extraction.readTransform();
    return extraction.extractElements();
}

}  // namespace

Expected<ModelPreviewPayload, ModelPreviewImportError> extract(const ImportScene::Node& root,
                                                               const ModelPreviewLimits& limits,
                                                               const std::filesystem::path& modelFolder,
                                                               ExtractionNotes* notes) {
    State state;
    state.limits = limits;
    state.textures.limits = limits;
    state.textures.modelFolder = modelFolder;
    // The root's own transform is not part of the result: positions are in the root's space.
    std::vector<std::pair<const ImportScene::Node*, Matrix4>> stack{{&root, Matrix4::identity()}};
    // An explicit stack instead of recursion, so a very deep tree cannot exhaust the call stack.
    while (!stack.empty()) {
        // Copied out before the pop, because the entry is gone after it and the pushes below may
        // move the stack's memory.
        auto [node, transform] = stack.back();
        stack.pop_back();
        // Hides the whole subtree, as the children are not pushed either.
        if (node->isHidden) continue;
        if (node->geometry) {
            auto done = extractGeometry(*node->geometry, transform, state);
            if (!done) return unexpected(done.error());
        }
        // Pushed last to first so that the first child is popped first, which keeps the meshes in
        // tree order.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
            // The parent's transform stands on the left because emit multiplies column vectors:
            // the child's own transform applies first.
            if (*child) stack.emplace_back(child->get(), transform * (*child)->transform);
        }
    }
    // Filled before the checks below, so the caller learns of unopened textures even when the
    // model turns out empty or fails validation.
    if (notes) notes->unopenedTextures = state.textures.unopened;
    if (state.meshes.empty()) return unexpected(Error::emptyModel);
    ModelPreviewPayload payload{
        .meshes = std::move(state.meshes),
        .materials = std::move(state.materials),
        .textures = std::move(state.textures.textures),
    };
    // A last check of the finished payload as a whole; an exceeded limit is reported as too
    // complex and every other fault as a failure.
    if (const auto error = payload.validate(limits)) {
        return unexpected(*error == ModelPreviewPayloadError::limitExceeded ? Error::tooComplex : Error::failed);
    }
    return payload;
}

}  // namespace bw::ModelPreviewExtractor
