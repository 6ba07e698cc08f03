#include "modelpreview/import/StlReader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "modelpreview/HugePages.h"

namespace bw::StlReader {

namespace {

using Error = ModelPreviewImportError;
using Refusal = AssetRoad::Refusal;

constexpr std::size_t headerSize = 84;
constexpr std::size_t facetSize = 50;

std::uint32_t u32At(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

std::uint64_t limit(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// 12 bytes: a position or a normal as the file stored it, compared bit for bit.
struct VectorBits {
    std::uint64_t xy;
    std::uint32_t z;
};
VectorBits bitsOf(const std::uint8_t* at) {
    VectorBits bits;
    std::memcpy(&bits.xy, at, 8);
    std::memcpy(&bits.z, at + 8, 4);
    return bits;
}

bool isZero(const std::uint8_t* vector) {
    const VectorBits b = bitsOf(vector);
    // +0.0 and -0.0 alike: only the sign bits may be set.
    return ((b.xy & 0x7fffffff7fffffffull) | (b.z & 0x7fffffffu)) == 0;
}

// Bytes left uninitialised until written: the vertex arrays are sized for every corner being its own
// vertex, and only the part the join fills is ever touched (to the next 2 MiB where huge pages are granted).
struct Buffer {
    explicit Buffer(std::size_t size) : bytes(sharedOnHugePages<std::uint8_t>(size)) {}
    std::shared_ptr<std::uint8_t[]> bytes;
};

// Corners into vertices: equal position (and normal, when kept) is one vertex, in first-use order. Open
// addressing on the new vertices' numbers, with a small cache of recent vertices in front, since a
// vertex's twins are mostly in nearby facets. The table starts with room for a quarter of the corners at
// half load and doubles at three quarters full: every slot is a page touched, and the recent cache takes
// most look-ups before they probe.
template <bool withNormals>
class Join {
public:
    explicit Join(std::size_t corners) : positions(corners * 12), normals(withNormals ? corners * 12 : 0) {
        indices.resize(corners * 4);
        std::size_t size = 1024;
        while (size < corners / 2) size *= 2;
        slots_.assign(size, empty);
        mask_ = size - 1;
        recent_.assign(recentSize, empty);
    }

    void add(const std::uint8_t* position, const std::uint8_t* normal) {
        const std::uint64_t h = hash(bitsOf(position), normal);
        std::uint32_t& seen = recent_[(h >> 36) & (recentSize - 1)];
        std::uint32_t index;
        if (seen != empty && same(seen, position, normal)) {
            index = seen;
        } else {
            std::size_t i = h & mask_;
            while (slots_[i] != empty && !same(slots_[i], position, normal)) i = (i + 1) & mask_;
            if (slots_[i] == empty) {
                index = seen = slots_[i] = kept_;
                std::memcpy(positions.bytes.get() + std::size_t{kept_} * 12, position, 12);
                if constexpr (withNormals) std::memcpy(normals.bytes.get() + std::size_t{kept_} * 12, normal, 12);
                ++kept_;
                if (std::size_t{kept_} * 4 > slots_.size() * 3) grow();
            } else {
                index = seen = slots_[i];
            }
        }
        std::memcpy(indices.data() + corner_ * 4, &index, 4);
        ++corner_;
    }

    // The table slot a corner will probe first, asked for ahead of time: a new vertex's probe is the
    // join's one miss in the cache.
    void prefetch(const std::uint8_t* position, const std::uint8_t* normal) const {
        __builtin_prefetch(slots_.data() + (hash(bitsOf(position), normal) & mask_));
    }

    std::size_t vertexCount() const { return kept_; }

    Buffer positions, normals;
    HugePageVector<std::uint8_t> indices;

private:
    static constexpr std::uint32_t empty = UINT32_MAX;
    static constexpr std::size_t recentSize = 4096;

    std::uint64_t hash(VectorBits p, const std::uint8_t* normal) const {
        std::uint64_t h = (p.xy * 0xff51afd7ed558ccdull) ^ (p.z * 0xc4ceb9fe1a85ec53ull);
        if constexpr (withNormals) {
            const VectorBits n = bitsOf(normal);
            h += (n.xy * 0x9e3779b97f4a7c15ull) ^ (n.z * 0x632be59bd9b4e019ull);
        }
        h ^= h >> 32;
        return (h * 0x9e3779b97f4a7c15ull) >> 16;
    }

    bool same(std::uint32_t vertex, const std::uint8_t* position, const std::uint8_t* normal) const {
        const auto differ = [](const std::uint8_t* a, const std::uint8_t* b) {
            const VectorBits x = bitsOf(a), y = bitsOf(b);
            return (x.xy ^ y.xy) | (x.z ^ y.z);
        };
        std::uint64_t difference = differ(positions.bytes.get() + std::size_t{vertex} * 12, position);
        if constexpr (withNormals) difference |= differ(normals.bytes.get() + std::size_t{vertex} * 12, normal);
        return difference == 0;
    }

    void grow() {
        slots_.assign(slots_.size() * 2, empty);
        mask_ = slots_.size() - 1;
        for (std::uint32_t k = 0; k < kept_; ++k) {
            const std::uint8_t* normal = withNormals ? normals.bytes.get() + std::size_t{k} * 12 : nullptr;
            std::size_t j = hash(bitsOf(positions.bytes.get() + std::size_t{k} * 12), normal) & mask_;
            while (slots_[j] != empty) j = (j + 1) & mask_;
            slots_[j] = k;
        }
    }

    HugePageVector<std::uint32_t> slots_;
    std::vector<std::uint32_t> recent_;
    std::size_t mask_ = 0;
    std::uint32_t kept_ = 0;
    std::size_t corner_ = 0;
};

ImportScene::GeometrySource source(ImportScene::Semantic semantic, const Buffer& buffer, std::size_t vectors,
                                   int components) {
    ImportScene::GeometrySource out;
    out.semantic = semantic;
    out.componentsPerVector = components;
    out.bytesPerComponent = 4;
    out.dataStride = components * 4;
    out.vectorCount = static_cast<std::int64_t>(vectors);
    out.borrowed = {buffer.bytes.get(), vectors * std::size_t(components) * 4};
    out.keeper = buffer.bytes;
    return out;
}

// One solid's corners where they lie: facet f's corner k at positions + f x positionStride + k x 12, its
// normal at normals + f x normalStride + k x normalStep (0 when the facet stores one normal for all three).
struct Corners {
    const std::uint8_t* positions;
    std::size_t positionStride;
    const std::uint8_t* normals;
    std::size_t normalStride;
    std::size_t normalStep;
    std::size_t facets;
    // Binary facets' attribute words (50 bytes apart), whose bit 15 marks a colour; none in text.
    const std::uint8_t* attributes = nullptr;

    const std::uint8_t* position(std::size_t f, std::size_t k) const { return positions + f * positionStride + k * 12; }
    const std::uint8_t* normal(std::size_t f, std::size_t k) const { return normals + f * normalStride + k * normalStep; }
};

// False, having added nothing, at the first facet with a colour.
template <bool withNormals>
bool joined(const Corners& corners, ImportScene::Geometry& geometry, ImportScene::GeometryElement& element) {
    Join<withNormals> join(corners.facets * 3);
    constexpr std::size_t ahead = 8;
    for (std::size_t f = 0; f < corners.facets; ++f) {
        if (corners.attributes && (corners.attributes[f * facetSize + 1] & 0x80)) return false;
        if (f + ahead < corners.facets) {
            for (std::size_t k = 0; k < 3; ++k)
                join.prefetch(corners.position(f + ahead, k), withNormals ? corners.normal(f + ahead, k) : nullptr);
        }
        for (std::size_t k = 0; k < 3; ++k) join.add(corners.position(f, k), withNormals ? corners.normal(f, k) : nullptr);
    }
    geometry.sources.push_back(source(ImportScene::Semantic::vertex, join.positions, join.vertexCount(), 3));
    if constexpr (withNormals) {
        geometry.sources.push_back(source(ImportScene::Semantic::normal, join.normals, join.vertexCount(), 3));
    }
    element.data = std::move(join.indices);
    return true;
}

// With colours (16 bytes a corner) every corner stays its own vertex, as assimp's join leaves coloured
// meshes alone. None when colours are not given but a facet has one.
std::shared_ptr<ImportScene::Geometry> geometry(const Corners& corners, bool withNormals,
                                                std::vector<std::uint8_t> colors,
                                                const std::shared_ptr<const ImportScene::Material>& material) {
    auto out = std::make_shared<ImportScene::Geometry>();
    ImportScene::GeometryElement element;
    element.primitiveType = ImportScene::PrimitiveType::triangles;
    element.primitiveCount = static_cast<std::int64_t>(corners.facets);
    if (!colors.empty()) {
        const std::size_t count = corners.facets * 3;
        Buffer positions(count * 12), normals(withNormals ? count * 12 : 0), colorBytes(colors.size());
        std::memcpy(colorBytes.bytes.get(), colors.data(), colors.size());
        element.data.resize(count * 4);
        for (std::size_t c = 0; c < count; ++c) {
            std::memcpy(positions.bytes.get() + c * 12, corners.position(c / 3, c % 3), 12);
            if (withNormals) std::memcpy(normals.bytes.get() + c * 12, corners.normal(c / 3, c % 3), 12);
            const auto index = static_cast<std::uint32_t>(c);
            std::memcpy(element.data.data() + c * 4, &index, 4);
        }
        out->sources.push_back(source(ImportScene::Semantic::vertex, positions, count, 3));
        if (withNormals) out->sources.push_back(source(ImportScene::Semantic::normal, normals, count, 3));
        out->sources.push_back(source(ImportScene::Semantic::color, colorBytes, count, 4));
    } else if (!(withNormals ? joined<true>(corners, *out, element) : joined<false>(corners, *out, element))) {
        return nullptr;
    }
    out->elements.push_back(std::move(element));
    out->materials.push_back(material);
    return out;
}

// assimp's one material for an STL file: white, or the colour a Materialise header names when no facet
// has a colour of its own.
std::shared_ptr<const ImportScene::Material> material(ImportScene::Color diffuse) {
    auto out = std::make_shared<ImportScene::Material>();
    out->name = "DefaultMaterial";
    out->diffuse = diffuse;
    return out;
}

void putColor(std::vector<std::uint8_t>& colors, std::size_t corner, const std::array<float, 4>& color) {
    for (int k = 0; k < 3; ++k) std::memcpy(colors.data() + (corner + std::size_t(k)) * 16, color.data(), 16);
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> readBinary(std::span<const std::uint8_t> bytes,
                                                                             const ModelPreviewLimits& limits) {
    const std::size_t facets = u32At(bytes.data() + 80);
    if (facets == 0) return unexpected(Refusal{Error::failed, "STL: file is empty. There are no facets defined"});
    if (facets > limit(limits.maxTriangles)) return unexpected(Refusal{Error::tooComplex, "more faces than the limits allow"});

    // A Materialise header names the default colour after "COLOR=". The scan is assimp's: a partial
    // match skips the characters it compared.
    std::array<float, 4> defaultColor{0.6f, 0.6f, 0.6f, 0.6f};
    bool materialise = false;
    for (std::size_t at = 0; at < 80;) {
        static constexpr char key[] = "COLOR=";
        std::size_t k = 0;
        while (k < 6 && bytes[at] == static_cast<std::uint8_t>(key[k])) ++at, ++k;
        if (k == 6) {
            materialise = true;
            for (std::size_t c = 0; c < 4; ++c) defaultColor[c] = static_cast<float>(bytes[at + c]) / 255.0f;
            break;
        }
        ++at;
    }

    const std::uint8_t* first = bytes.data() + headerSize;
    bool zeroNormals = true;
    for (std::size_t f = 0; f < facets && zeroNormals; ++f) zeroNormals = isZero(first + f * facetSize);
    // Facets are read where they lie: a facet's one normal serves its three corners.
    const Corners corners{.positions = first + 12, .positionStride = facetSize, .normals = first,
                          .normalStride = facetSize, .normalStep = 0, .facets = facets, .attributes = first + 48};
    auto node = std::make_shared<ImportScene::Node>();
    const auto plain = material(ImportScene::Color{});
    node->geometry = geometry(corners, !zeroNormals, {}, plain);
    if (!node->geometry) {
        std::vector<std::uint8_t> colors(facets * 3 * 16);
        for (std::size_t f = 0; f < facets; ++f) {
            const std::uint8_t* facet = first + f * facetSize;
            const std::uint16_t bits = static_cast<std::uint16_t>(facet[48] | facet[49] << 8);
            std::array<float, 4> color = defaultColor;
            if (bits & 0x8000) {
                // Five bits a channel; Materialise files store red in the low bits, others blue.
                const float low = static_cast<float>(bits & 0x1f) / 31.0f;
                const float middle = static_cast<float>((bits >> 5) & 0x1f) / 31.0f;
                const float high = static_cast<float>((bits >> 10) & 0x1f) / 31.0f;
                color = materialise ? std::array<float, 4>{low, middle, high, 1} : std::array<float, 4>{high, middle, low, 1};
            }
            putColor(colors, f * 3, color);
        }
        node->geometry = geometry(corners, !zeroNormals, std::move(colors), plain);
    } else if (materialise) {
        // Without facet colours, a Materialise header's colour is the material's.
        const auto geometry = std::const_pointer_cast<ImportScene::Geometry>(node->geometry);
        geometry->materials = {material({defaultColor[0], defaultColor[1], defaultColor[2], defaultColor[3]})};
    }
    std::vector<std::shared_ptr<ImportScene::Node>> objects;
    objects.push_back(std::move(node));
    return objects;
}

// Text, with assimp's view of it: the data ends at the first NUL byte; spaces are blanks and tabs; a line
// ends at a carriage return, line feed, form feed or NUL.
class Text {
public:
    explicit Text(std::span<const std::uint8_t> bytes)
        : at_(reinterpret_cast<const char*>(bytes.data())), end_(at_ + bytes.size()) {}

    char peek(std::size_t k = 0) const { return at_ + k < end_ ? at_[k] : '\0'; }
    void skip(std::size_t n) { at_ = at_ + n < end_ ? at_ + n : end_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
    const char* here() const { return at_; }

    static bool isSpace(char c) { return c == ' ' || c == '\t'; }
    static bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0' || c == '\f'; }
    static bool isSpaceOrLineEnd(char c) { return isSpace(c) || isLineEnd(c); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool startsWith(std::string_view word) const {
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (peek(k) != word[k]) return false;
        }
        return true;
    }
    bool startsWithNoCase(std::string_view word) const {
        for (std::size_t k = 0; k < word.size(); ++k) {
            const char c = peek(k);
            if ((c | 0x20) != word[k]) return false;
        }
        return true;
    }
    // False at a line end.
    bool skipSpaces() {
        while (isSpace(peek())) skip(1);
        return !isLineEnd(peek());
    }
    // False at the end of the data.
    bool skipSpacesAndLineEnds() {
        for (char c = peek(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = peek()) skip(1);
        return peek() != '\0';
    }

    // What assimp takes for a number (a sign; nan, inf or infinity in any case; digits with a point or a
    // comma and an exponent; a point without digits after it is eaten), and the value rounded correctly.
    std::optional<float> number() {
        bool negative = false;
        if (peek() == '-' || peek() == '+') {
            negative = peek() == '-';
            skip(1);
        }
        if (startsWithNoCase("nan")) {
            skip(3);
            return std::numeric_limits<float>::quiet_NaN();
        }
        if (startsWithNoCase("inf")) {
            skip(3);
            if (startsWithNoCase("inity")) skip(5);
            return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        }
        const auto isPoint = [](char c) { return c == '.' || c == ','; };
        if (!isDigit(peek()) && !(isPoint(peek()) && isDigit(peek(1)))) return std::nullopt;
        std::string text = "0";
        while (isDigit(peek())) text += peek(), skip(1);
        if (isPoint(peek()) && isDigit(peek(1))) {
            text += '.';
            skip(1);
            while (isDigit(peek())) text += peek(), skip(1);
        } else if (peek() == '.') {
            skip(1);
        }
        if (peek() == 'e' || peek() == 'E') {
            text += 'e';
            skip(1);
            if (peek() == '-' || peek() == '+') text += peek(), skip(1);
            if (!isDigit(peek())) return std::nullopt;
            while (isDigit(peek())) text += peek(), skip(1);
        }
        float value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) {
            // Past float's range: as a double, rounded once more (to infinity or towards zero).
            double wide = 0;
            const auto [wideEnd, wideError] = std::from_chars(text.data(), text.data() + text.size(), wide);
            value = wideError == std::errc() ? static_cast<float>(wide)
                  : text.find("e-") != std::string::npos ? 0.0f
                                                          : std::numeric_limits<float>::infinity();
        } else if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        return negative ? -value : value;
    }

private:
    const char* at_;
    const char* end_;
};

// assimp's test for a text solid at this point: not sized like a binary file, and "solid" after blanks.
bool textSolidAt(const Text& text) {
    const auto* here = reinterpret_cast<const std::uint8_t*>(text.here());
    if (isBinary({here, text.remaining()})) return false;
    Text probe = text;
    if (!probe.skipSpaces()) return false;
    if (probe.remaining() <= 5) return false;
    return probe.startsWith("solid");
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, Refusal> readText(std::span<const std::uint8_t> bytes,
                                                                           const ModelPreviewLimits& limits) {
    const auto damaged = [](const char* reason) { return unexpected(Refusal{Error::failed, reason}); };
    const auto tooComplex = [] { return unexpected(Refusal{Error::tooComplex, "more faces than the limits allow"}); };
    Text text(bytes);
    const auto sharedMaterial = material(ImportScene::Color{});
    std::vector<std::shared_ptr<ImportScene::Node>> objects;
    // A facet's corners wait here until its third vertex makes it complete; a facet that lacks its normal
    // or a vertex, or whose numbers do not read (a stray line, a file cut short), is left out.
    std::vector<float> positions, normals;
    float facet[12];
    int facetCorners = -1;  // -1: no facet open, or the open one is broken
    std::uint64_t facets = 0, completeFacets = 0;
    const auto readVector = [&](float* out) {
        for (int k = 0; k < 3; ++k) {
            text.skipSpaces();
            const auto parsed = text.number();
            if (!parsed) return false;
            out[k] = *parsed;
        }
        return true;
    };
    while (textSolidAt(text)) {
        if (objects.size() >= limit(limits.maxMeshes)) return tooComplex();
        auto node = std::make_shared<ImportScene::Node>();
        text.skipSpaces();
        text.skip(5);
        text.skipSpaces();
        std::string name;
        while (!Text::isSpaceOrLineEnd(text.peek())) name += text.peek(), text.skip(1);
        if (name.size() >= 1024) return damaged("STL: Node name too long");
        node->name = name;

        facetCorners = -1;
        while (text.skipSpacesAndLineEnds()) {
            if (text.startsWith("facet") && Text::isSpaceOrLineEnd(text.peek(5)) && text.peek(5) != '\0') {
                if (++facets > limit(limits.maxTriangles)) return tooComplex();
                text.skip(6);
                text.skipSpaces();
                facetCorners = -1;
                if (!text.startsWith("normal") || text.peek(6) == '\0') continue;
                text.skip(7);
                if (readVector(facet)) facetCorners = 0;
            } else if (text.startsWith("vertex") && Text::isSpaceOrLineEnd(text.peek(6))) {
                if (facetCorners < 0 || facetCorners >= 3 || text.peek(6) == '\0') {
                    // Corners of a broken facet, past a facet's third, or before any facet are passed over.
                    text.skip(1);
                    continue;
                }
                text.skip(7);
                if (!readVector(facet + 3 + 3 * facetCorners)) {
                    facetCorners = -1;
                    continue;
                }
                if (++facetCorners < 3) continue;
                normals.insert(normals.end(), facet, facet + 3);
                positions.insert(positions.end(), facet + 3, facet + 12);
                ++completeFacets;
            } else if (text.startsWith("endsolid")) {
                do text.skip(1);
                while (!Text::isLineEnd(text.peek()));
                text.skipSpacesAndLineEnds();
                break;
            } else {
                do text.skip(1);
                while (!Text::isSpaceOrLineEnd(text.peek()));
            }
        }
        if (!positions.empty()) {
            bool zeroNormals = true;
            for (std::size_t c = 0; c < normals.size() && zeroNormals; c += 3) {
                zeroNormals = isZero(reinterpret_cast<const std::uint8_t*>(normals.data() + c));
            }
            // One normal a facet, for its three corners.
            const Corners corners{.positions = reinterpret_cast<const std::uint8_t*>(positions.data()),
                                  .positionStride = 36,
                                  .normals = reinterpret_cast<const std::uint8_t*>(normals.data()),
                                  .normalStride = 12,
                                  .normalStep = 0,
                                  .facets = positions.size() / 9};
            node->geometry = geometry(corners, !zeroNormals, {}, sharedMaterial);
        }
        positions.clear();
        normals.clear();
        objects.push_back(std::move(node));
    }
    if (objects.empty()) return damaged("Failed to determine STL storage representation");
    // Facets were begun and none was finished: nothing of the model is left to show.
    if (facets > 0 && completeFacets == 0) return damaged("STL: no facet is complete");
    return objects;
}

}  // namespace

bool isBinary(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < headerSize) return false;
    return headerSize + std::uint64_t{u32At(bytes.data() + 80)} * facetSize == bytes.size();
}

Expected<std::vector<std::shared_ptr<ImportScene::Node>>, AssetRoad::Refusal> topLevelObjects(
    std::span<const std::uint8_t> bytes, const ModelPreviewLimits& limits) {
    if (isBinary(bytes)) return readBinary(bytes, limits);
    return readText(bytes, limits);
}

}  // namespace bw::StlReader
