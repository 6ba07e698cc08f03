#include "modelpreview/import/NormalGeneration.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "modelpreview/Float3.h"
#include "modelpreview/HugePages.h"
#include "modelpreview/import/FlatIndexMap.h"

namespace bw::NormalGeneration {

namespace {

using ImportScene::GeometryElement;
using ImportScene::GeometrySource;
using ImportScene::PrimitiveType;
using ImportScene::Semantic;
using Vector = Float3;

// 24 bytes: a million faces' records are pages to fault in. The unit normal is worked out where it is
// compared, from sum, to the same bits.
struct Face {
    std::uint32_t element = 0;
    std::uint32_t size = 0;
    std::uint32_t first = 0;  // first corner within the element's index block
    Vector sum{};  // twice the area-weighted normal
    Vector normal() const { return sum * 0.5f; }
    Vector unit() const { return sum.normalizedOr({0, 0, 0}); }
};

struct Key {
    std::array<std::uint32_t, 3> bits;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const {
        const std::uint64_t low = static_cast<std::uint64_t>(key.bits[0]) << 32 | key.bits[1];
        return static_cast<std::size_t>(mixBits(low ^ mixBits(key.bits[2])));
    }
};

std::uint32_t bitsOf(float value) {
    if (value == 0) value = 0;  // -0 and +0 are one position
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

std::uint32_t readIndex(std::span<const std::uint8_t> data, std::int64_t i) {
    std::uint32_t value;
    std::memcpy(&value, data.data() + i * 4, 4);
    return value;
}

std::int64_t channelsOf(const GeometryElement& element) { return std::max<std::int64_t>(element.indicesChannelCount, 1); }

// Channels beside the positions (an indexed primitive's own corners) must be in blocks, not interleaved,
// so the normal indices can follow as one more block.
bool handled(const GeometryElement& element) {
    return (element.primitiveType == PrimitiveType::triangles || element.primitiveType == PrimitiveType::polygon) &&
           element.bytesPerIndex == 4 && channelsOf(element) < 16 &&
           (channelsOf(element) == 1 || !element.hasInterleavedIndicesChannels) && element.primitiveCount >= 1;
}

// A place's sum over its faces, while they all lie within one cone (see sumPlaces).
struct PlaceSum {
    Vector sum{};
    Vector reference{};
    std::uint32_t count = 0;
};
constexpr std::uint32_t grouped = UINT32_MAX;  // a place's count when its corners are grouped

struct Incidence {
    std::uint32_t face;
    std::uint32_t corner;
};

// Whether every two faces at a place are smoothed together: then every corner there sums all of them, in
// the same order, and gets the same normal. Asked only for a few faces, as it looks at every pair.
constexpr std::uint32_t fewFaces = 16;

// One geometry's normals, phase by phase: each phase reads what the ones before it left in the fields
// above its own. Nothing in the geometry changes before growElements, so any phase before it may give up.
struct Generation {
    Generation(ImportScene::Geometry& geometry, float threshold) : geometry(geometry), threshold(threshold) {}

    ImportScene::Geometry& geometry;
    const float threshold;

    // findLayout
    const std::uint8_t* positionBytes = nullptr;
    std::int64_t vertexCount = 0;
    std::int64_t positionChannel = 0;
    std::int64_t channels = 0;

    // measureBlocks
    std::vector<std::int64_t> blockStart;  // of the position channel
    std::vector<std::int64_t> blockLength;
    // Whether the extractor reads only handled elements: the others it drops (lines, points, empty ones)
    // need no normals.
    bool onlyHandled = true;
    std::size_t faceCount = 0;
    // Where each element's position indices start, so a corner is one read away; moved with the blocks by
    // growElements.
    std::vector<const std::uint8_t*> positionBlock;

    // numberPlaces
    HugePageVector<std::uint32_t> place;
    std::size_t placeCount = 0;

    // sumPlaces
    HugePageVector<PlaceSum> sums;
    std::size_t groupedPlaces = 0, strayCount = 0;
    // From the first grouped place on, the faces' sums are kept for the grouping, which would otherwise work
    // them out again.
    HugePageVector<Vector> keptSums;
    std::uint32_t keptFrom = UINT32_MAX;

    // keepFaces
    HugePageVector<Face> faces;
    // Corners whose vertex is out of range, in face order: they keep their face's normal.
    std::vector<Incidence> strays;

    // sortGroupedCorners
    bool allTriangles = true;
    std::size_t cornerTotal = 0;
    HugePageVector<std::uint32_t> faceOfCorner, cornerStarts;
    HugePageVector<std::uint32_t> start;
    std::shared_ptr<std::uint32_t[]> incidences;

    // growElements, and the normals written from then on
    std::vector<std::size_t> normalBlock;
    std::vector<std::uint8_t*> normalIndices;
    std::shared_ptr<std::uint8_t[]> normalBytes;
    std::size_t normalCount = 0;

    bool findLayout();
    bool measureBlocks();
    void numberPlaces();
    void sumPlaces();
    bool everyPlaceHasOneNormal() const { return groupedPlaces == 0 && strayCount == 0 && onlyHandled; }
    void addNormalsBesidePositions();
    void keepFaces();
    bool sortGroupedCorners();
    void growElements();
    void addStrayNormals();
    void addPlaceNormals();
    void addNormalChannel();

    Vector position(std::uint32_t index) const {
        float p[3];
        std::memcpy(p, positionBytes + std::size_t{index} * 12, 12);
        return Vector{p[0], p[1], p[2]};
    }
    std::uint32_t cornerIndex(const Face& face, std::int64_t k) const {
        std::uint32_t value;
        std::memcpy(&value, positionBlock[face.element] + (face.first + k) * 4, 4);
        return value;
    }
    template <typename Visit>
    void forEachFace(std::uint32_t sumsBefore, Visit&& visit) const;

    std::uint32_t cornerStart(std::size_t f) const {
        return allTriangles ? static_cast<std::uint32_t>(3 * f) : cornerStarts[f];
    }
    Incidence incidenceOf(std::uint32_t corner) const {
        const std::uint32_t f = allTriangles ? corner / 3 : faceOfCorner[corner];
        return Incidence{f, corner - cornerStart(f)};
    }
    std::uint32_t addNormal(const Vector& n) {
        const float xyz[3] = {n.x, n.y, n.z};
        std::memcpy(normalBytes.get() + normalCount * 12, xyz, 12);
        return static_cast<std::uint32_t>(normalCount++);
    }
    void setCornerNormal(const Face& face, std::int64_t k, std::uint32_t normal) {
        std::memcpy(normalIndices[face.element] + static_cast<std::size_t>(face.first + k) * 4, &normal, 4);
    }

    // The grouped place's corners, with their faces' unit normals when there are few enough to compare.
    struct Group {
        std::vector<Incidence> corners;
        std::vector<Vector> units;
        std::vector<std::pair<Vector, std::uint32_t>> written;  // normals already added for this place
    };
    void addGroupedPlaceNormals(std::size_t where, Group& group);
};

Vector unit(Vector v) { return v.normalizedOr(v); }

// The positions, and the channels every handled element has, the positions in one of them: the normals
// become the next channel of them all.
bool Generation::findLayout() {
    const GeometrySource* positions = nullptr;
    for (const auto& source : geometry.sources) {
        if (source.semantic == Semantic::normal) return false;
        if (source.semantic == Semantic::vertex && !positions) positions = &source;
    }
    if (!positions || !positions->usesFloatComponents || positions->bytesPerComponent != 4 ||
        positions->componentsPerVector != 3 || positions->dataOffset != 0 ||
        (positions->dataStride != 0 && positions->dataStride != 12) || positions->vectorCount < 1 ||
        static_cast<std::int64_t>(positions->bytes().size() / 12) < positions->vectorCount) {
        return false;
    }
    const std::size_t positionSource = static_cast<std::size_t>(positions - geometry.sources.data());
    positionChannel =
        positionSource < geometry.sourceChannels.size() ? std::max<std::int64_t>(geometry.sourceChannels[positionSource], 0) : 0;
    for (const GeometryElement& element : geometry.elements) {
        if (!handled(element)) continue;
        if (channels != 0 && channelsOf(element) != channels) return false;
        channels = channelsOf(element);
    }
    if (channels == 0 || positionChannel >= channels) return false;
    vertexCount = positions->vectorCount;
    positionBytes = positions->bytes().data();
    return true;
}

// The elements' blocks, checked before anything is read or changed: the faces themselves are walked from
// the index values as they lie.
bool Generation::measureBlocks() {
    if (geometry.elements.size() > UINT32_MAX) return false;
    blockStart.assign(geometry.elements.size(), 0);
    blockLength.assign(geometry.elements.size(), 0);
    for (std::size_t e = 0; e < geometry.elements.size(); ++e) {
        const GeometryElement& element = geometry.elements[e];
        if (!handled(element)) {
            onlyHandled &= element.primitiveType == PrimitiveType::line || element.primitiveType == PrimitiveType::point ||
                           element.primitiveCount < 1;
            continue;
        }
        const std::int64_t n = static_cast<std::int64_t>(element.data.size() / 4);
        const std::int64_t p = element.primitiveCount;
        if (n > UINT32_MAX) return false;
        if (element.primitiveType == PrimitiveType::triangles) {
            // The normal block goes right after the last channel's block.
            if (p > n / 3 / channels || n != 3 * p * channels) return false;
            blockLength[e] = 3 * p;
            faceCount += static_cast<std::size_t>(p);
            blockStart[e] = positionChannel * blockLength[e];
        } else {
            if (p > n) return false;
            std::int64_t first = 0;
            for (std::int64_t i = 0; i < p; ++i) {
                const std::int64_t m = readIndex(element.data, i);
                if (m > (n - p) / channels - first) return false;
                first += m;
            }
            if (p + channels * first != n) return false;
            blockLength[e] = first;
            faceCount += static_cast<std::size_t>(p);
            blockStart[e] = p + positionChannel * first;
        }
    }
    positionBlock.assign(geometry.elements.size(), nullptr);
    for (std::size_t e = 0; e < geometry.elements.size(); ++e) {
        if (handled(geometry.elements[e])) positionBlock[e] = geometry.elements[e].data.data() + blockStart[e] * 4;
    }
    return true;
}

// Every face in order, with its sum (see Face) when it comes before sumsBefore (else none), handed to
// visit(f, face). A face's corners a few faces on are asked for ahead: positions are read in the faces'
// order.
template <typename Visit>
void Generation::forEachFace(std::uint32_t sumsBefore, Visit&& visit) const {
    constexpr std::uint32_t ahead = 8;
    std::uint32_t f = 0;
    for (std::size_t e = 0; e < geometry.elements.size(); ++e) {
        const GeometryElement& element = geometry.elements[e];
        if (!handled(element)) continue;
        const auto elementNumber = static_cast<std::uint32_t>(e);
        const bool triangles = element.primitiveType == PrimitiveType::triangles;
        const auto p = static_cast<std::uint32_t>(element.primitiveCount);
        // The polygons' corner counts, and a second cursor that many faces ahead.
        const std::uint8_t* counts = element.data.data();
        std::uint32_t first = 0, aheadFace = 0, aheadFirst = 0;
        auto sizeOf = [&](std::uint32_t i) {
            std::uint32_t m;
            std::memcpy(&m, counts + std::size_t{i} * 4, 4);
            return m;
        };
        // Newell's method: the area-weighted normal of any planar or near-planar polygon. Each corner
        // is read once: it ends one edge and starts the next.
        const auto addEdge = [](Vector& sum, const Vector& pa, const Vector& pb) {
            sum.x += (pa.y - pb.y) * (pa.z + pb.z);
            sum.y += (pa.z - pb.z) * (pa.x + pb.x);
            sum.z += (pa.x - pb.x) * (pa.y + pb.y);
        };
        if (triangles) {
            // The same sums as below, without the loop.
            const std::uint8_t* block = positionBlock[e];
            for (std::uint32_t i = 0; i < p; ++i, ++f) {
                if (i + ahead < p && f + ahead < sumsBefore) {
                    std::uint32_t later[3];
                    std::memcpy(later, block + std::size_t{i + ahead} * 12, 12);
                    for (const std::uint32_t v : later) {
                        if (v < vertexCount) __builtin_prefetch(positionBytes + std::size_t{v} * 12);
                    }
                }
                std::uint32_t corners[3];
                std::memcpy(corners, block + std::size_t{i} * 12, 12);
                Face face{.element = elementNumber, .size = 3, .first = 3 * i};
                Vector sum{0, 0, 0};
                const bool inRange = corners[0] < vertexCount && corners[1] < vertexCount && corners[2] < vertexCount;
                if (f < sumsBefore && inRange) {
                    const Vector p0 = position(corners[0]), p1 = position(corners[1]), p2 = position(corners[2]);
                    addEdge(sum, p0, p1);
                    addEdge(sum, p1, p2);
                    addEdge(sum, p2, p0);
                }
                face.sum = sum;
                visit(f, face);
            }
            continue;
        }
        for (std::uint32_t i = 0; i < p; ++i, ++f) {
            Face face{.element = elementNumber, .size = sizeOf(i), .first = first};
            first += face.size;
            for (; aheadFace < p && aheadFace <= i + ahead; ++aheadFace) {
                const Face later{.element = elementNumber, .size = sizeOf(aheadFace), .first = aheadFirst};
                aheadFirst += later.size;
                for (std::uint32_t k = 0; k < later.size && k < 3; ++k) {
                    const std::uint32_t v = cornerIndex(later, k);
                    if (v < vertexCount) __builtin_prefetch(positionBytes + std::size_t{v} * 12);
                }
            }
            // A corner out of range leaves the face without a normal.
            Vector sum{0, 0, 0};
            bool inRange = true;
            for (std::int64_t k = 0; k < face.size && inRange; ++k) inRange = cornerIndex(face, k) < vertexCount;
            if (f < sumsBefore && inRange && face.size > 0) {
                const Vector start = position(cornerIndex(face, 0));
                Vector pa = start;
                for (std::int64_t k = 0; k < face.size; ++k) {
                    const Vector pb = k + 1 < face.size ? position(cornerIndex(face, k + 1)) : start;
                    addEdge(sum, pa, pb);
                    pa = pb;
                }
            }
            face.sum = sum;
            visit(f, face);
        }
    }
}

// Positions by value: corners of different vertices at one place are smoothed together. Places are
// numbered in first-use order; the table holds place numbers (at most half full) and a place's key is its
// first vertex's position.
void Generation::numberPlaces() {
    place = HugePageVector<std::uint32_t>(static_cast<std::size_t>(vertexCount));
    const auto keyOf = [&](std::uint32_t v) {
        const Vector p = position(v);
        return Key{{bitsOf(p.x), bitsOf(p.y), bitsOf(p.z)}};
    };
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(vertexCount) * 2) size *= 2;
    const std::size_t mask = size - 1;
    // A slot holds its place and the high half of its key's hash: a position is read only when the halves
    // agree, and the next slots a few vertices ahead are asked for early, since every look-up is a miss in
    // the cache.
    struct Slot {
        std::uint32_t place;
        std::uint32_t tag;
    };
    constexpr std::uint32_t empty = UINT32_MAX;
    HugePageVector<Slot> slots(size, Slot{empty, 0});
    HugePageVector<std::uint32_t> firstVertex;
    firstVertex.reserve(static_cast<std::size_t>(vertexCount));
    constexpr std::int64_t ahead = 8;
    const auto hashOf = [&](std::int64_t v) { return static_cast<std::uint64_t>(KeyHash{}(keyOf(static_cast<std::uint32_t>(v)))); };
    for (std::int64_t v = 0; v < vertexCount; ++v) {
        if (v + ahead < vertexCount) __builtin_prefetch(slots.data() + (hashOf(v + ahead) & mask));
        const Key key = keyOf(static_cast<std::uint32_t>(v));
        const std::uint64_t h = KeyHash{}(key);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        std::size_t i = h & mask;
        while (slots[i].place != empty && !(slots[i].tag == tag && keyOf(firstVertex[slots[i].place]) == key))
            i = (i + 1) & mask;
        if (slots[i].place == empty) {
            slots[i] = {static_cast<std::uint32_t>(placeCount++), tag};
            firstVertex.push_back(static_cast<std::uint32_t>(v));
        }
        place[v] = slots[i].place;
    }
}

// Most places need no grouping: when the unit normal of every face there lies within a cone around the
// first one's, narrow enough that any two are smoothed together (with room for rounding), every corner
// there gets the sum of all of them in face order, which one pass over the faces adds up. Only the other
// places' corners are grouped later.
void Generation::sumPlaces() {
    const float cone = std::sqrt((1 + threshold + 0.02f) / 2);  // cos(2a) = 2 cos(a)^2 - 1
    sums = HugePageVector<PlaceSum>(placeCount);
    // Each face's normal, then its corners added to their places' sums, in one pass over the faces.
    forEachFace(UINT32_MAX, [&](std::uint32_t f, const Face& face) __attribute__((always_inline)) {
        if (keptFrom == UINT32_MAX && groupedPlaces > 0) {
            keptFrom = f;
            keptSums.reserve(faceCount - f);
        }
        if (keptFrom != UINT32_MAX) keptSums.push_back(face.sum);
        const Vector faceUnit = face.unit();
        for (std::int64_t k = 0; k < face.size; ++k) {
            const std::uint32_t v = cornerIndex(face, k);
            if (v >= vertexCount) {
                ++strayCount;
                continue;
            }
            PlaceSum& at = sums[place[v]];
            if (at.count == grouped) continue;
            if (at.count == 0) {
                at.reference = faceUnit;
            } else if (!(Vector::dot(faceUnit, at.reference) >= cone) || at.count == maxSmoothedFaces) {
                at.count = grouped;
                ++groupedPlaces;
                continue;
            }
            at.sum += face.normal();
            ++at.count;
        }
    });
}

// Every corner at a place has the place's one normal: then each vertex takes its place's, and the normals
// share the positions' channel, so the elements keep theirs and the extractor's corners stay as they were.
// (Corners of a normal channel would be numbered place by place; the payload is the same.)
void Generation::addNormalsBesidePositions() {
    const std::size_t count = static_cast<std::size_t>(vertexCount);
    const auto normals = std::make_shared<HugePageVector<float>>();
    normals->reserve(count * 3);
    for (std::size_t v = 0; v < count; ++v) {
        const Vector n = unit(sums[place[v]].sum);
        normals->insert(normals->end(), {n.x, n.y, n.z});
    }
    GeometrySource source;
    source.semantic = Semantic::normal;
    source.vectorCount = vertexCount;
    source.borrowed = {reinterpret_cast<const std::uint8_t*>(normals->data()), count * 12};
    source.keeper = normals;
    geometry.sourceChannels.resize(geometry.sources.size(), 0);
    geometry.sources.push_back(std::move(source));
    geometry.sourceChannels.push_back(positionChannel);
}

// Otherwise each face keeps its record, for the grouped places' corners to be found by.
void Generation::keepFaces() {
    faces.reserve(faceCount);
    forEachFace(keptFrom, [&](std::uint32_t f, const Face& face) {
        faces.push_back(face);
        if (f >= keptFrom) faces.back().sum = keptSums[f - keptFrom];
        for (std::int64_t k = 0; k < face.size; ++k) {
            if (cornerIndex(face, k) >= vertexCount) strays.push_back({f, static_cast<std::uint32_t>(k)});
        }
    });
}

// The corners at each grouped place, by a counting sort. A corner is numbered across all faces in order
// (face f's corner k is cornerStart(f) + k): 4 bytes each in the sort. Triangles need no table to map a
// corner number back to its face; other faces keep one.
bool Generation::sortGroupedCorners() {
    for (const Face& face : faces) {
        allTriangles &= face.size == 3;
        cornerTotal += face.size;
    }
    if (cornerTotal >= UINT32_MAX) return false;
    if (!allTriangles) {
        faceOfCorner.reserve(cornerTotal);
        cornerStarts.reserve(faces.size());
        for (std::size_t f = 0; f < faces.size(); ++f) {
            cornerStarts.push_back(static_cast<std::uint32_t>(faceOfCorner.size()));
            faceOfCorner.insert(faceOfCorner.end(), faces[f].size, static_cast<std::uint32_t>(f));
        }
    }
    start = HugePageVector<std::uint32_t>(groupedPlaces > 0 ? placeCount + 1 : 1, 0u);
    if (groupedPlaces > 0) {
        for (const Face& face : faces) {
            for (std::int64_t k = 0; k < face.size; ++k) {
                const std::uint32_t v = cornerIndex(face, k);
                if (v < vertexCount && sums[place[v]].count == grouped) ++start[place[v] + 1];
            }
        }
    }
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    // Every slot is filled by the sort below, so none is zeroed first.
    incidences = sharedOnHugePages<std::uint32_t>(start.back());
    if (groupedPlaces > 0) {
        HugePageVector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t f = 0; f < faces.size(); ++f) {
            const std::uint32_t first = cornerStart(f);
            for (std::int64_t k = 0; k < faces[f].size; ++k) {
                const std::uint32_t v = cornerIndex(faces[f], k);
                if (v < vertexCount && sums[place[v]].count == grouped)
                    incidences[fill[place[v]]++] = first + static_cast<std::uint32_t>(k);
            }
        }
    }
    return true;
}

// One normal per place and distinct smoothed value; a corner whose vertex is out of range keeps its face's
// normal. Room for one a corner, the most there can be, left unwritten: only the pages the normals fill are
// ever touched, and the source keeps them where they were written. Each handled element gets a second
// channel block, after its index values, for the normal indices.
void Generation::growElements() {
    normalBytes = sharedOnHugePages<std::uint8_t>(cornerTotal * 12);
    normalBlock.assign(geometry.elements.size(), 0);
    for (std::size_t e = 0; e < geometry.elements.size(); ++e) {
        GeometryElement& element = geometry.elements[e];
        if (!handled(element)) continue;
        normalBlock[e] = element.data.size();
        const std::size_t grown = normalBlock[e] + static_cast<std::size_t>(blockLength[e]) * 4;
        if (element.data.capacity() < grown) {
            HugePageVector<std::uint8_t> moved;
            moved.reserve(grown);
            moved.assign(element.data.begin(), element.data.end());
            element.data = std::move(moved);
        }
        element.data.resize(grown);
    }
    normalIndices.assign(geometry.elements.size(), nullptr);
    for (std::size_t e = 0; e < geometry.elements.size(); ++e) {
        if (handled(geometry.elements[e])) {
            normalIndices[e] = geometry.elements[e].data.data() + normalBlock[e];
            positionBlock[e] = geometry.elements[e].data.data() + blockStart[e] * 4;  // the block may have moved
        }
    }
}

void Generation::addStrayNormals() {
    for (const Incidence& stray : strays) {
        const Face& face = faces[stray.face];
        setCornerNormal(face, stray.corner, addNormal(unit(face.normal())));
    }
}

// Every place's normals in place order: a summed place's one normal, then its corners; a grouped place's
// corners as they are grouped.
void Generation::addPlaceNormals() {
    constexpr std::size_t ahead = 4;
    HugePageVector<std::uint32_t> placeNormal(placeCount);
    Group group;
    for (std::size_t where = 0; where < placeCount; ++where) {
        if (sums[where].count != grouped) {
            if (sums[where].count > 0) placeNormal[where] = addNormal(unit(sums[where].sum));
            continue;
        }
        // The faces of a place a few places on are asked for now: a place's faces are scattered.
        if (where + ahead < placeCount && sums[where + ahead].count == grouped) {
            for (std::uint32_t i = start[where + ahead]; i < start[where + ahead + 1]; ++i) {
                const std::uint32_t f = incidenceOf(incidences[i]).face;
                __builtin_prefetch(&faces[f]);
            }
        }
        addGroupedPlaceNormals(where, group);
    }
    for (const Face& face : faces) {
        for (std::int64_t k = 0; k < face.size; ++k) {
            const std::uint32_t v = cornerIndex(face, k);
            if (v < vertexCount && sums[place[v]].count != grouped) setCornerNormal(face, k, placeNormal[place[v]]);
        }
    }
}

// Each corner at the place sums the faces there within the threshold of its own (all of them, or its own
// face alone past maxSmoothedFaces); equal sums share one normal.
void Generation::addGroupedPlaceNormals(std::size_t where, Group& group) {
    const std::uint32_t first = start[where], last = start[where + 1];
    std::vector<Incidence>& corners = group.corners;
    std::vector<Vector>& units = group.units;
    corners.resize(last - first);
    for (std::uint32_t i = first; i < last; ++i) corners[i - first] = incidenceOf(incidences[i]);
    units.clear();
    if (last - first <= maxSmoothedFaces) {
        units.resize(last - first);
        for (std::uint32_t i = first; i < last; ++i) units[i - first] = faces[corners[i - first].face].unit();
    }
    const auto allSmoothed = [&] {
        for (std::uint32_t i = first; i < last; ++i) {
            for (std::uint32_t j = i + 1; j < last; ++j) {
                if (corners[i - first].face != corners[j - first].face &&
                    Vector::dot(units[i - first], units[j - first]) < threshold)
                    return false;
            }
        }
        return true;
    };
    if (last > first && last - first <= fewFaces && allSmoothed()) {
        Vector sum{0, 0, 0};
        for (std::uint32_t j = first; j < last; ++j) sum += faces[corners[j - first].face].normal();
        const std::uint32_t index = addNormal(unit(sum));
        for (std::uint32_t i = first; i < last; ++i)
            setCornerNormal(faces[corners[i - first].face], corners[i - first].corner, index);
        return;
    }
    group.written.clear();
    for (std::uint32_t i = first; i < last; ++i) {
        const Face& face = faces[corners[i - first].face];
        Vector sum = face.normal();
        if (last - first <= maxSmoothedFaces) {
            sum = {0, 0, 0};
            for (std::uint32_t j = first; j < last; ++j) {
                const float dot = Vector::dot(units[i - first], units[j - first]);
                if (corners[j - first].face != corners[i - first].face && dot < threshold) continue;
                sum += faces[corners[j - first].face].normal();
            }
        }
        const Vector n = unit(sum);
        std::uint32_t index = 0;
        bool found = false;
        for (const auto& [value, existing] : group.written) {
            if (bitsOf(value.x) == bitsOf(n.x) && bitsOf(value.y) == bitsOf(n.y) && bitsOf(value.z) == bitsOf(n.z)) {
                index = existing;
                found = true;
                break;
            }
        }
        if (!found) {
            index = addNormal(n);
            if (group.written.size() < 64) group.written.emplace_back(n, index);
        }
        setCornerNormal(face, corners[i - first].corner, index);
    }
}

void Generation::addNormalChannel() {
    for (GeometryElement& element : geometry.elements) {
        if (!handled(element)) continue;
        element.indicesChannelCount = channels + 1;
        element.hasInterleavedIndicesChannels = false;
    }
    GeometrySource source;
    source.semantic = Semantic::normal;
    source.vectorCount = static_cast<std::int64_t>(normalCount);
    source.borrowed = {normalBytes.get(), normalCount * 12};
    source.keeper = normalBytes;
    geometry.sourceChannels.resize(geometry.sources.size(), 0);
    geometry.sources.push_back(std::move(source));
    geometry.sourceChannels.push_back(channels);
}

}  // namespace

void addMissingNormals(ImportScene::Geometry& geometry, float threshold) {
    Generation generation(geometry, threshold);
    if (!generation.findLayout() || !generation.measureBlocks()) return;
    generation.numberPlaces();
    generation.sumPlaces();
    if (generation.everyPlaceHasOneNormal()) {
        generation.addNormalsBesidePositions();
        return;
    }
    generation.keepFaces();
    if (!generation.sortGroupedCorners()) return;
    generation.growElements();
    generation.addStrayNormals();
    generation.addPlaceNormals();
    generation.addNormalChannel();
}

}  // namespace bw::NormalGeneration
