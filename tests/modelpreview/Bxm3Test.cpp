/*
 * Pins down the BXM3 byte format from three sides: what encoded() writes, which error decode()
 * gives for damaged or oversized bytes, and which error validate() gives for a faulty payload in
 * memory. Blob builds the expected and broken inputs by hand, so a mistake shared by encoder and
 * decoder still shows up against it. The table tests reduce a result to an optional error, where
 * nullopt means accepted. PayloadGenerator then supplies random valid payloads that go through
 * validate(), encoded() and decode() in that order, with both values and bytes compared at the
 * end.
 */
#include "modelpreview/ModelPreviewPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace bw {
namespace {

using Error = ModelPreviewPayloadError;
using Payload = ModelPreviewPayload;
using Lighting = ModelPreviewPayload::Lighting;

constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();

ModelPreviewLimits standard() { return ModelPreviewLimits::standard(); }

// With these limits a refusal has to come from the length of the input, a malformed field or
// arithmetic that would overflow, not from a configured bound. The rows with counts of 0xFFFFFFFF
// use this to show that a huge count is refused even when the limits would let it through.
ModelPreviewLimits unlimited() {
    return {huge, huge, huge, huge, huge, huge, huge, huge};
}

// Little-endian bytes written by hand, independent of the encoder.
struct Blob {
    std::vector<std::uint8_t> bytes;
    Blob& u32(std::uint32_t v) {
        // Shifting by 0, 8, 16 and 24 bits puts the low byte first whatever the byte order of the
        // host: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The conversion to unsigned is modular, so -1, the index that means no texture or no
    // material, becomes the bytes FF FF FF FF.
    Blob& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    // Copying the bit pattern instead of converting the number keeps the sign of -0.0 and lets NaN
    // reach the decoder unchanged.
    Blob& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    Blob& raw(std::initializer_list<std::uint8_t> list) {
        bytes.insert(bytes.end(), list);
        return *this;
    }
    // The header is 20 bytes: four of magic and four 32-bit words. Tests that slice or cut a blob
    // by hand rely on that size. The counts are written as given and need not match the records
    // that follow, which is how the rows for absurd counts are made.
    Blob& header(std::uint32_t materials, std::uint32_t textures, std::uint32_t meshes, std::uint32_t version = 1) {
        return raw({'B', 'X', 'M', '3'}).u32(version).u32(materials).u32(textures).u32(meshes);
    }
    // A record is nine 4-byte words, 36 bytes, with the colour all ones and the roughness 0.5. In
    // the last word bit 0 means double-sided and bit 1 announces two wrap bytes; this method does
    // not add those, so a caller that sets bit 1 has to append them with raw().
    Blob& material(std::int32_t texture = -1, std::uint32_t lighting = 0, std::uint32_t doubleSided = 0,
                   float metalness = 0) {
        return f32(1).f32(1).f32(1).f32(1).f32(metalness).f32(0.5f).i32(texture).u32(lighting).u32(doubleSided);
    }
    Blob& texture(std::uint32_t width, std::uint32_t height) {
        u32(width).u32(height);
        // Widening the width first makes the product a size_t rather than a 32-bit one. The pixels
        // really are allocated here, so rows with enormous dimensions write the two words
        // themselves instead of calling this.
        bytes.resize(bytes.size() + std::size_t{width} * height * 4, 0x7f);
        return *this;
    }
    // A mesh of v vertices on the x axis and t triangles (0, 1, 2).
    Blob& mesh(std::uint32_t v, std::uint32_t t, std::uint32_t flags = 0, std::int32_t material = -1) {
        // The four words come first: vertex count, triangle count, flags, material. They are
        // written even when they are invalid, and a flag bit above 4 adds no array. A mesh with
        // triangles needs at least three vertices here, since the indices are fixed at 0, 1 and 2.
        u32(v).u32(t).u32(flags).i32(material);
        for (std::uint32_t i = 0; i < v; ++i) f32(float(i)).f32(0).f32(0);
        // The order of the optional arrays is part of the format: normals (12 bytes a vertex),
        // texture coordinates (8), colours (4), then the indices. An absent array leaves no gap,
        // so mesh(3, 1, 7) takes 16 + 36 + 36 + 24 + 12 + 12 = 136 bytes.
        if (flags & 1)
            for (std::uint32_t i = 0; i < v; ++i) f32(0).f32(1).f32(0);
        if (flags & 2)
            for (std::uint32_t i = 0; i < v; ++i) f32(0.5f).f32(0.25f);
        if (flags & 4)
            for (std::uint32_t i = 0; i < v; ++i) raw({255, 128, 0, 255});
        for (std::uint32_t i = 0; i < t; ++i) u32(0).u32(1).u32(2);
        return *this;
    }
};

// The in-memory counterpart of Blob::mesh(3, 1), but with the third vertex at (0, 1, 0) where Blob
// puts it at (2, 0, 0). A test that compares the two has to replace these positions first.
Payload::Mesh triangle(std::int32_t material = -1) {
    return {.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0}, .normals = {}, .texcoords = {}, .colors = {}, .indices = {0, 1, 2},
            .material = material};
}

// The pixel vector is sized to match the dimensions, so this gives only consistent textures. Tests
// that need a zero or negative side, or a wrong pixel count, build or alter the Texture directly.
Payload::Texture texture(std::int64_t width, std::int64_t height) {
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 0x40)};
}

// Folds the decoder's result into one value that a table row can hold: nullopt when the bytes are
// accepted, the error otherwise. The decoded payload is dropped, so tests that care about its
// contents call decode() themselves.
std::optional<Error> decodeError(const std::vector<std::uint8_t>& bytes, const ModelPreviewLimits& limits) {
    auto decoded = Payload::decode(bytes, limits);
    if (decoded) return std::nullopt;
    return decoded.error();
}

TEST(Bxm3Encode, WritesTheExactLayout) {
    Payload payload;
    // Each field gets a value that would show up if two were swapped: three different colour
    // channels, metalness 0 against roughness 1, and a lighting mode whose stored number is not 0
    // or 1.
    payload.materials.push_back({.color = {0.25f, 0.5f, 0.75f, 1}, .metalness = 0, .roughness = 1, .texture = 0,
                                 .lighting = Lighting::phong, .isDoubleSided = true});
    payload.textures.push_back({1, 2, {1, 2, 3, 4, 5, 6, 7, 8}});
    Payload::Mesh mesh = triangle(0);
    mesh.texcoords = {0, 0, 1, 0, 0, 1};
    payload.meshes.push_back(mesh);
    Payload::Mesh withNormals = triangle(-1);
    withNormals.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    payload.meshes.push_back(withNormals);

    Blob expected;
    expected.header(1, 1, 2);
    // The words after the six floats are texture 0, lighting 3, which is how phong is stored, and
    // 1 for double-sided without wrap bytes.
    expected.f32(0.25f).f32(0.5f).f32(0.75f).f32(1).f32(0).f32(1).i32(0).u32(3).u32(1);
    expected.u32(1).u32(2).raw({1, 2, 3, 4, 5, 6, 7, 8});
    // Three vertices, one triangle, flags 2 for texture coordinates without normals, material 0.
    // The second mesh has flags 1 and material -1, so each of these two optional arrays is seen
    // without the other.
    expected.u32(3).u32(1).u32(2).i32(0);
    for (float f : mesh.positions) expected.f32(f);
    for (float f : mesh.texcoords) expected.f32(f);  // texture coordinates follow the positions directly
    expected.u32(0).u32(1).u32(2);
    expected.u32(3).u32(1).u32(1).i32(-1);
    for (float f : withNormals.positions) expected.f32(f);
    for (float f : withNormals.normals) expected.f32(f);
    expected.u32(0).u32(1).u32(2);

    ASSERT_EQ(payload.validate(standard()), std::nullopt);
    EXPECT_EQ(payload.encoded(), expected.bytes);
    auto decoded = Payload::decode(expected.bytes, standard());
    // Has to be an ASSERT: the next line dereferences the result, which must not happen when
    // decoding failed.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, payload);

    // Vertex colours (flags bit 2, four bytes a vertex after the texture coordinates) make it version 2.
    payload.meshes[1].colors = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128};
    Blob colored;
    colored.header(1, 1, 2, 2);
    // Reuses the version 1 body: the 20 header bytes are skipped because the version differs, and
    // the last 12 bytes, the second mesh's three indices, are left off because the colours have to
    // come before them. Both are added back by hand around this copy.
    colored.bytes.insert(colored.bytes.end(), expected.bytes.begin() + 20, expected.bytes.end() - 12);
    // The buffer now ends after the last mesh's normals. Going back 36 bytes of normals and 36 of
    // positions reaches the start of the arrays, and 8 more passes the material word and lands on
    // the flags word. Setting its low byte is enough, as the other three are zero.
    colored.bytes[colored.bytes.size() - 36 - 36 - 8] = 1 | 4;  // the last mesh's flags, before its arrays
    colored.raw({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128}).u32(0).u32(1).u32(2);
    ASSERT_EQ(payload.validate(standard()), std::nullopt);
    EXPECT_EQ(payload.encoded(), colored.bytes);
    decoded = Payload::decode(colored.bytes, standard());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, payload);
}

// Vertex colours and wrap modes travel as version 2, and only payloads that use them do: a version 1
// payload keeps the original rules, and a version 2 payload without them would be a second byte form.
TEST(Bxm3Decode, ExtensionsBelongToVersion2Only) {
    struct Case {
        const char* name;
        Blob blob;
        std::optional<Error> expected;
    };
    // In the rows that test one fault in version 2, such as the double-sided word 4, the mesh
    // carries colours, so the lack of an extension cannot be the cause of the refusal. The version
    // 1 rows with wrap bytes lay them out just as version 2 would, which leaves the version as
    // what makes them invalid. One extension anywhere is enough: colours on the second mesh alone
    // justify version 2.
    const Case cases[] = {
        {"v1 plain", Blob{}.header(1, 0, 1).material().mesh(3, 1, 3), std::nullopt},
        {"v1 mesh flags 4", Blob{}.header(0, 0, 1).mesh(3, 1, 4), Error::malformed},
        {"v1 mesh flags 7", Blob{}.header(0, 0, 1).mesh(3, 1, 7), Error::malformed},
        {"v1 flags 4 checked before the vertex sum", Blob{}.header(0, 0, 1).u32(0xFFFFFFFF).u32(1).u32(4).i32(-1),
         Error::malformed},
        {"v1 double-sided 2 with wrap bytes", Blob{}.header(1, 0, 1).material(-1, 0, 2).raw({1, 1}).mesh(3, 1),
         Error::malformed},
        {"v1 double-sided 3 with wrap bytes", Blob{}.header(1, 0, 1).material(-1, 0, 3).raw({1, 1}).mesh(3, 1),
         Error::malformed},
        {"v2 vertex colours", Blob{}.header(0, 0, 1, 2).mesh(3, 1, 7), std::nullopt},
        {"v2 wrap bytes", Blob{}.header(1, 0, 1, 2).material(-1, 0, 3).raw({1, 2}).mesh(3, 1), std::nullopt},
        {"v2 colours on the second mesh only", Blob{}.header(0, 0, 2, 2).mesh(3, 1).mesh(3, 1, 4), std::nullopt},
        {"v2 mesh flags 8", Blob{}.header(0, 0, 1, 2).mesh(3, 1, 8), Error::malformed},
        {"v2 double-sided word 4", Blob{}.header(1, 0, 1, 2).material(-1, 0, 4).mesh(3, 1, 4), Error::malformed},
        {"v2 without an extension", Blob{}.header(1, 0, 1, 2).material(-1, 0, 1).mesh(3, 1, 3), Error::malformed},
        {"version 3", Blob{}.header(0, 0, 1, 3).mesh(3, 1, 4), Error::malformed},
        {"version 0", Blob{}.header(0, 0, 1, 0).mesh(3, 1), Error::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.blob.bytes, standard()), c.expected);
    }

    // Each row changes a plain payload of one material and two meshes, and names the version that
    // encoded() has to choose for it from the content alone.
    struct Written {
        const char* name;
        std::function<void(Payload&)> change;
        std::uint32_t version;
    };
    // The colour row assigns 12 bytes, four for each of the three vertices, to the second mesh
    // only, and the wrap row changes one axis only. An encoder that looked just at the first mesh
    // or just at wrapS would write version 1 and fail.
    const Written written[] = {
        {"plain", [](Payload&) {}, 1},
        {"double-sided", [](Payload& p) { p.materials[0].isDoubleSided = true; }, 1},
        {"colours", [](Payload& p) { p.meshes[1].colors.assign(12, 9); }, 2},
        {"wrap", [](Payload& p) { p.materials[0].wrapT = Payload::Wrap::clamp; }, 2},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.name);
        Payload payload;
        payload.materials.push_back({.color = {1, 1, 1, 1}});
        payload.meshes = {triangle(0), triangle()};
        w.change(payload);
        const auto bytes = payload.encoded();
        // Guards the indexing on the next line, which reads up to byte 7.
        ASSERT_GE(bytes.size(), 8u);
        // The version is the little-endian word right after the four magic bytes. The bytes are
        // promoted to int before they are shifted, hence the cast of the expected value to int.
        EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24, static_cast<int>(w.version));
        auto decoded = Payload::decode(bytes, standard());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, payload);
    }
}

// Wrap modes other than repeat follow the material record (flags bit 1, a byte for s, one for t); a
// repeating material keeps the record without them.
TEST(Bxm3Encode, WrapModesFollowTheirMaterialOnlyWhenTheyDoNotRepeat) {
    using Wrap = Payload::Wrap;
    Payload payload;
    // The three materials cover both axes set, one axis set and neither, with double-sided on the
    // first only, so that the two flag bits are seen together, apart and both clear.
    payload.materials.push_back({.color = {1, 1, 1, 1}, .texture = 0, .isDoubleSided = true,
                                 .wrapS = Wrap::clamp, .wrapT = Wrap::black});
    payload.materials.push_back({.color = {1, 1, 1, 1}, .texture = 0, .wrapS = Wrap::repeat, .wrapT = Wrap::mirror});
    payload.materials.push_back({.color = {1, 1, 1, 1}, .texture = 0});
    payload.textures.push_back({1, 1, {1, 2, 3, 4}});
    payload.meshes.push_back(triangle(0));

    Blob expected;
    expected.header(3, 1, 1, 2);
    // 1 | 2 is double-sided plus wrap bytes, and the bytes are s then t: clamp is stored as 1 and
    // black as 3.
    expected.material(0, 0, 1 | 2).raw({1, 3});
    // One axis that does not repeat brings both bytes, so the repeating s is written out as 0
    // beside mirror, 2. The material after this one repeats on both axes and is followed directly
    // by the next section.
    expected.material(0, 0, 2).raw({0, 2});
    expected.material(0, 0, 0);
    expected.u32(1).u32(1).raw({1, 2, 3, 4});
    expected.mesh(3, 1, 0, 0);
    for (auto& m : payload.materials) m.roughness = 0.5f;  // as Blob writes it
    // Moves the third vertex to (2, 0, 0), where Blob::mesh puts it, as the two byte strings are
    // compared whole.
    payload.meshes[0].positions = {0, 0, 0, 1, 0, 0, 2, 0, 0};

    ASSERT_EQ(payload.validate(standard()), std::nullopt);
    EXPECT_EQ(payload.encoded(), expected.bytes);
    auto decoded = Payload::decode(expected.bytes, standard());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, payload);

    // The mesh has no colours, so the wrap bytes are the only extension in these inputs. For {3,
    // 3}, the highest mode on both axes, that is enough to make version 2 valid.
    const auto withWrap = [](std::initializer_list<std::uint8_t> wrap) {
        return Blob{}.header(1, 0, 1, 2).material(-1, 0, 2).raw(wrap).mesh(3, 1).bytes;
    };
    EXPECT_EQ(decodeError(withWrap({3, 3}), standard()), std::nullopt);
    EXPECT_EQ(decodeError(withWrap({4, 0}), standard()), Error::malformed);  // no such mode
    EXPECT_EQ(decodeError(withWrap({1, 255}), standard()), Error::malformed);
    EXPECT_EQ(decodeError(withWrap({0, 0}), standard()), Error::malformed);  // repeat is written without bytes
    EXPECT_EQ(decodeError(Blob{}.header(1, 0, 1, 2).material(-1, 0, 4).mesh(3, 1).bytes, standard()), Error::malformed);
    auto cut = withWrap({1, 1});
    // Keeps the 20-byte header, the 36-byte material record and the first of its two wrap bytes,
    // so the cut falls between s and t.
    cut.resize(20 + 36 + 1);
    EXPECT_EQ(decodeError(cut, standard()), Error::malformed);

    Payload outOfRange = payload;
    // An enum object can hold a number that none of its names has, so validate() has to check the
    // range of modes set in memory just as decode() does for stored bytes.
    outOfRange.materials[2].wrapT = static_cast<Wrap>(4);
    EXPECT_EQ(outOfRange.validate(standard()), Error::malformed);
}

TEST(Bxm3Decode, RefusesBadBytesWithTheRightError) {
    // Tight limits let a few small records reach a bound exactly or pass it by one. The texture
    // total of 128 bytes is two 4 by 4 textures at 4 bytes a pixel: a third of 1 by 1 brings it to
    // 132 and is refused. Six vertices and two triangles are just two minimal meshes.
    ModelPreviewLimits small = standard();
    small.maxTextureDimension = 4;
    small.maxTextureBytes = 2 * 4 * 4 * 4;
    small.maxVertices = 6;
    small.maxTriangles = 2;

    // Works on a copy and drops bytes from the end; n must not exceed the blob's size, or the
    // unsigned subtraction wraps round.
    auto truncated = [](Blob b, std::size_t n) {
        b.bytes.resize(b.bytes.size() - n);
        return b;
    };
    struct Case {
        const char* name;
        Blob blob;
        ModelPreviewLimits limits;
        std::optional<Error> expected;
    };
    // Several rows hold two faults, to fix which one is reported. A header that ends before the
    // mesh count is malformed although its 2000 materials are over the limit. Under the small
    // limits, 7 vertices with flags 4 are malformed, as flags come before the sum, while 7
    // vertices with valid flags and no arrays give limitExceeded, as the sum comes before the
    // arrays are read. A caller can thus tell an oversized model from a damaged one, and the order
    // must survive changes to the decoder.
    const Case cases[] = {
        {"empty input", Blob{}, standard(), Error::malformed},
        {"shorter than the magic", Blob{}.raw({'B', 'X', 'M'}), standard(), Error::malformed},
        {"wrong magic", Blob{}.raw({'B', 'X', 'M', '2'}).u32(1).u32(0).u32(0).u32(1).mesh(3, 1), standard(),
         Error::malformed},
        {"version 2 without an extension", Blob{}.raw({'B', 'X', 'M', '3'}).u32(2).u32(0).u32(0).u32(1).mesh(3, 1),
         standard(), Error::malformed},
        {"header cut before the mesh count", truncated(Blob{}.header(2000, 0, 0), 4), standard(),
         Error::malformed},
        {"too many materials, no records", Blob{}.header(1025, 0, 1), standard(), Error::limitExceeded},
        {"too many textures, no records", Blob{}.header(0, 33, 1), standard(), Error::limitExceeded},
        {"too many meshes, no records", Blob{}.header(0, 0, 4097), standard(), Error::limitExceeded},
        {"materials checked before meshes", Blob{}.header(1025, 0, 4097), standard(), Error::limitExceeded},
        {"huge material count under huge limits", Blob{}.header(0xFFFFFFFF, 0, 1), unlimited(), Error::malformed},
        {"huge texture count under huge limits", Blob{}.header(0, 0xFFFFFFFF, 1), unlimited(), Error::malformed},
        {"huge mesh count under huge limits", Blob{}.header(0, 0, 0xFFFFFFFF), unlimited(), Error::malformed},
        {"lighting 5", Blob{}.header(1, 0, 1).material(-1, 5).mesh(3, 1), standard(), Error::malformed},
        {"lighting 4", Blob{}.header(1, 0, 1).material(-1, 4).mesh(3, 1), standard(), std::nullopt},
        {"double-sided 2", Blob{}.header(1, 0, 1).material(-1, 0, 2).mesh(3, 1), standard(), Error::malformed},
        {"double-sided 1", Blob{}.header(1, 0, 1).material(-1, 0, 1).mesh(3, 1), standard(), std::nullopt},
        {"material record cut", truncated(Blob{}.header(1, 0, 1).material(), 1), standard(), Error::malformed},
        {"texture index -1", Blob{}.header(1, 0, 1).material(-1).mesh(3, 1), standard(), std::nullopt},
        {"texture index -2", Blob{}.header(1, 0, 1).material(-2).mesh(3, 1), standard(), Error::malformed},
        {"texture index = texture count", Blob{}.header(1, 1, 1).material(1).texture(1, 1).mesh(3, 1), standard(),
         Error::malformed},
        {"metalness 1.0000001", Blob{}.header(1, 0, 1).material(-1, 0, 0, 1.0000001f).mesh(3, 1), standard(),
         Error::malformed},
        {"metalness -0.0", Blob{}.header(1, 0, 1).material(-1, 0, 0, -0.0f).mesh(3, 1), standard(), std::nullopt},
        {"metalness NaN", Blob{}.header(1, 0, 1).material(-1, 0, 0, NAN).mesh(3, 1), standard(), Error::malformed},
        {"texture width 0", Blob{}.header(0, 1, 1).u32(0).u32(1).mesh(3, 1), small, Error::limitExceeded},
        {"texture height 0", Blob{}.header(0, 1, 1).u32(1).u32(0).mesh(3, 1), small, Error::limitExceeded},
        {"texture width over the dimension", Blob{}.header(0, 1, 1).texture(5, 1).mesh(3, 1), small,
         Error::limitExceeded},
        {"texture height over the dimension, no pixels", Blob{}.header(0, 1, 0).u32(1).u32(5), small,
         Error::limitExceeded},
        {"texture bytes exactly at the limit", Blob{}.header(0, 2, 1).texture(4, 4).texture(4, 4).mesh(3, 1), small,
         std::nullopt},
        {"texture bytes one texture past the limit",
         Blob{}.header(0, 3, 1).texture(4, 4).texture(4, 4).texture(1, 1).mesh(3, 1), small, Error::limitExceeded},
        {"texture size overflowing 64 bits", Blob{}.header(0, 1, 1).u32(0xFFFFFFFF).u32(0xFFFFFFFF), unlimited(),
         Error::limitExceeded},
        {"texture size past the input", Blob{}.header(0, 1, 1).u32(0xFFFF).u32(0xFFFF), unlimited(),
         Error::malformed},
        {"texture pixels cut", truncated(Blob{}.header(0, 1, 0).texture(2, 2), 1), standard(), Error::malformed},
        {"mesh count 0", Blob{}.header(0, 0, 0), standard(), Error::empty},
        {"mesh flags 4", Blob{}.header(0, 0, 1).mesh(3, 1, 4), standard(), Error::malformed},
        {"flags checked before the vertex sum", Blob{}.header(0, 0, 1).u32(7).u32(1).u32(4).i32(-1), small,
         Error::malformed},
        {"mesh flags 3", Blob{}.header(0, 0, 1).mesh(3, 1, 3), standard(), std::nullopt},
        {"mesh flags 2: texture coordinates right after the positions", Blob{}.header(0, 0, 1).mesh(3, 1, 2),
         standard(), std::nullopt},
        {"vertex colours cut", truncated(Blob{}.header(0, 0, 1, 2).mesh(3, 1, 4), 13), standard(), Error::malformed},
        {"vertices exactly at the limit", Blob{}.header(0, 0, 2).mesh(3, 1).mesh(3, 1), small, std::nullopt},
        {"one vertex more", Blob{}.header(0, 0, 2).mesh(3, 1).mesh(4, 1), small, Error::limitExceeded},
        {"one triangle more", Blob{}.header(0, 0, 2).mesh(3, 1).mesh(3, 2), small, Error::limitExceeded},
        {"vertex sum before any array", Blob{}.header(0, 0, 1).u32(7).u32(1).u32(0).i32(-1), small,
         Error::limitExceeded},
        {"huge vertex count under huge limits", Blob{}.header(0, 0, 1).u32(0xFFFFFFFF).u32(1).u32(3).i32(-1),
         unlimited(), Error::malformed},
        {"huge triangle count under huge limits", Blob{}.header(0, 0, 1).u32(3).u32(0xFFFFFFFF).u32(3).i32(-1),
         unlimited(), Error::malformed},
        {"mesh header cut", truncated(Blob{}.header(0, 0, 1).u32(3).u32(1).u32(0).i32(-1), 1), standard(),
         Error::malformed},
        {"last index byte missing", truncated(Blob{}.header(0, 0, 1).mesh(3, 1), 1), standard(), Error::malformed},
        {"one byte after the last mesh", Blob{}.header(0, 0, 1).mesh(3, 1).raw({0}), standard(), Error::malformed},
        {"mesh without vertices", Blob{}.header(0, 0, 1).mesh(0, 0), standard(), Error::malformed},
        {"mesh without triangles", Blob{}.header(0, 0, 1).mesh(3, 0), standard(), Error::malformed},
        {"index equal to the vertex count", Blob{}.header(0, 0, 1).u32(3).u32(1).u32(0).i32(-1)
                                                 .f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(0)
                                                 .u32(0).u32(1).u32(3),
         standard(), Error::malformed},
        {"NaN position", Blob{}.header(0, 0, 1).u32(3).u32(1).u32(0).i32(-1)
                             .f32(NAN).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(0).u32(0).u32(1).u32(2),
         standard(), Error::malformed},
        {"mesh material -2", Blob{}.header(0, 0, 1).mesh(3, 1, 0, -2), standard(), Error::malformed},
        {"mesh material = material count", Blob{}.header(1, 0, 1).material().mesh(3, 1, 0, 1), standard(),
         Error::malformed},
        {"mesh material 0", Blob{}.header(1, 0, 1).material().mesh(3, 1, 0, 0), standard(), std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, which otherwise would show only the two error
        // values.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.blob.bytes, c.limits), c.expected);
    }
}

TEST(Bxm3Decode, EveryShorterPrefixIsMalformed) {
    // Uses a texture, all three optional arrays and a second plain mesh, so the cuts fall inside
    // each kind of section and on the borders between them. A cut right after the first mesh
    // leaves a complete mesh, and only the header's count of 2 shows that something is missing.
    Payload payload;
    payload.materials.push_back({.color = {1, 1, 1, 1}, .metalness = 0, .roughness = 0.5f, .texture = 0,
                                 .lighting = Lighting::lambert, .isDoubleSided = false});
    payload.textures.push_back(texture(2, 3));
    Payload::Mesh mesh = triangle(0);
    mesh.normals = {0, 1, 0, 0, 1, 0, 0, 1, 0};
    mesh.texcoords = {0, 0, 1, 0, 0, 1};
    mesh.colors = std::vector<std::uint8_t>(12, 200);
    payload.meshes = {mesh, triangle()};
    const std::vector<std::uint8_t> bytes = payload.encoded();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(decodeError(prefix, standard()), Error::malformed) << n;
    }
    // The full length is accepted, which proves that the refusals above came from the cut and not
    // from a fault in the payload itself.
    EXPECT_EQ(decodeError(bytes, standard()), std::nullopt);
}

TEST(Bxm3Validate, ReportsTheFirstFaultInOrder) {
    // A lambda rather than one shared object, so that each row damages a fresh payload and the
    // faults do not pile up.
    auto valid = [] {
        Payload p;
        p.materials.push_back({.color = {1, 1, 1, 1}, .metalness = 0, .roughness = 0.5f, .texture = 0,
                               .lighting = Lighting::blinn, .isDoubleSided = false});
        p.textures.push_back(texture(2, 2));
        p.meshes.push_back(triangle(0));
        return p;
    };
    // The limits fit the valid payload exactly: 3 vertices, 1 triangle, sides of 2, and 2 * 2 * 4
    // = 16 texture bytes. One more mesh or a 1 by 1 texture is then already too much, while the 3
    // by 1 texture, at 12 bytes, fails on its width alone.
    ModelPreviewLimits limits = standard();
    limits.maxVertices = 3;
    limits.maxTriangles = 1;
    limits.maxTextureDimension = 2;
    limits.maxTextureBytes = 16;

    struct Case {
        const char* name;
        std::function<void(Payload&)> change;
        std::optional<Error> expected;
    };
    const Case cases[] = {
        {"valid", [](Payload&) {}, std::nullopt},
        {"no mesh", [](Payload& p) { p.meshes.clear(); }, Error::empty},
        {"too many materials before no mesh",
         [](Payload& p) {
             // Two faults at once: without the order being fixed, this payload could just as well
             // be reported as empty.
             p.meshes.clear();
             p.materials.resize(1025, p.materials[0]);
         },
         Error::limitExceeded},
        {"too many textures", [](Payload& p) { p.textures.resize(33, p.textures[0]); }, Error::limitExceeded},
        {"too many meshes", [](Payload& p) { p.meshes.resize(4097, p.meshes[0]); }, Error::limitExceeded},
        {"texture width 0", [](Payload& p) { p.textures[0] = {0, 2, {}}; }, Error::limitExceeded},
        {"texture height -1", [](Payload& p) { p.textures[0] = {2, -1, {}}; }, Error::limitExceeded},
        {"texture wider than allowed", [](Payload& p) { p.textures[0] = texture(3, 1); }, Error::limitExceeded},
        {"texture pixels of the wrong size", [](Payload& p) { p.textures[0].pixels.pop_back(); }, Error::malformed},
        {"texture bytes over the total", [](Payload& p) { p.textures.push_back(texture(1, 1)); },
         Error::limitExceeded},
        {"colour above 1", [](Payload& p) { p.materials[0].color[2] = 1.0000001f; }, Error::malformed},
        {"alpha NaN", [](Payload& p) { p.materials[0].color[3] = NAN; }, Error::malformed},
        {"roughness infinite", [](Payload& p) { p.materials[0].roughness = INFINITY; }, Error::malformed},
        {"metalness below 0", [](Payload& p) { p.materials[0].metalness = -1e-30f; }, Error::malformed},
        {"metalness -0.0", [](Payload& p) { p.materials[0].metalness = -0.0f; }, std::nullopt},
        {"material texture -2", [](Payload& p) { p.materials[0].texture = -2; }, Error::malformed},
        {"material texture out of range", [](Payload& p) { p.materials[0].texture = 1; }, Error::malformed},
        {"two positions", [](Payload& p) { p.meshes[0].positions.resize(2); }, Error::malformed},
        {"positions not a multiple of 3", [](Payload& p) { p.meshes[0].positions.push_back(0); }, Error::malformed},
        {"no indices", [](Payload& p) { p.meshes[0].indices.clear(); }, Error::malformed},
        {"indices not a multiple of 3", [](Payload& p) { p.meshes[0].indices.push_back(0); }, Error::malformed},
        {"normals of the wrong length", [](Payload& p) { p.meshes[0].normals = {0, 1, 0}; }, Error::malformed},
        {"texture coordinates of the wrong length", [](Payload& p) { p.meshes[0].texcoords = {0, 0, 1, 1}; },
         Error::malformed},
        {"vertex colours of the wrong length", [](Payload& p) { p.meshes[0].colors = {1, 2, 3, 4}; }, Error::malformed},
        {"mesh material out of range", [](Payload& p) { p.meshes[0].material = 1; }, Error::malformed},
        {"mesh material -2", [](Payload& p) { p.meshes[0].material = -2; }, Error::malformed},
        {"vertex total over the limit", [](Payload& p) { p.meshes.push_back(triangle()); }, Error::limitExceeded},
        {"vertex total before a NaN",
         [](Payload& p) {
             // The added mesh takes the vertex total to 6 against a limit of 3 and also holds a
             // NaN. Expecting limitExceeded fixes that totals are settled before the coordinates
             // are looked at.
             Payload::Mesh m = triangle();
             m.positions[0] = NAN;
             p.meshes.push_back(m);
         },
         Error::limitExceeded},
        {"infinite position", [](Payload& p) { p.meshes[0].positions[4] = -INFINITY; }, Error::malformed},
        {"NaN normal",
         [](Payload& p) {
             p.meshes[0].normals = {0, 1, 0, 0, 1, 0, 0, NAN, 0};
         },
         Error::malformed},
        {"infinite texture coordinate", [](Payload& p) { p.meshes[0].texcoords = {0, 0, 1, 0, 0, INFINITY}; },
         Error::malformed},
        {"index equal to the vertex count", [](Payload& p) { p.meshes[0].indices[2] = 3; }, Error::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Payload payload = valid();
        c.change(payload);
        EXPECT_EQ(payload.validate(limits), c.expected);
    }
}

TEST(Bxm3Validate, LimitsThatWouldOverflowCountAsExceeded) {
    // Stored widths are 64-bit: their product must not wrap to a small, passing number.
    Payload payload;
    payload.meshes.push_back(triangle());
    payload.textures.push_back({std::int64_t{1} << 32, std::int64_t{1} << 31, {}});
    EXPECT_EQ(payload.validate(unlimited()), Error::malformed);
}

// Random payloads that pass validation, including edge values of every field.
class PayloadGenerator {
public:
    explicit PayloadGenerator(std::uint32_t seed) : rng_(seed) {}

    Payload next() {
        Payload p;
        // Textures are drawn first, then materials, then meshes, because each later group picks
        // indices into the one before it. The small ranges keep the totals low: at most 200
        // vertices, 150 triangles and 972 texture bytes.
        const int textures = pick(0, 3);
        for (int i = 0; i < textures; ++i) {
            Payload::Texture t;
            t.width = pick(1, 9);
            t.height = pick(1, 9);
            t.pixels.resize(static_cast<std::size_t>(t.width * t.height * 4));
            for (auto& b : t.pixels) b = static_cast<std::uint8_t>(pick(0, 255));
            p.textures.push_back(std::move(t));
        }
        const int materials = pick(0, 5);
        for (int i = 0; i < materials; ++i) {
            Payload::Material m;
            for (float& c : m.color) c = unit();
            m.metalness = unit();
            m.roughness = unit();
            // With no textures the range shrinks to -1 to -1, so the result is still a valid
            // index. The material of a mesh is drawn in the same way.
            m.texture = pick(-1, textures - 1);
            m.lighting = static_cast<Lighting>(pick(0, 4));
            m.isDoubleSided = pick(0, 1) == 1;
            // Rare on purpose in its effect: wrap modes and colours each turn up about once in
            // eight, so many payloads stay version 1 while others need version 2. Both modes may
            // still come out as repeat, which has to be written without wrap bytes.
            if (pick(0, 7) == 0) {
                m.wrapS = static_cast<Payload::Wrap>(pick(0, 3));
                m.wrapT = static_cast<Payload::Wrap>(pick(0, 3));
            }
            p.materials.push_back(m);
        }
        const int meshes = pick(1, 5);
        for (int i = 0; i < meshes; ++i) {
            Payload::Mesh m;
            const int v = pick(1, 40);
            for (int k = 0; k < 3 * v; ++k) m.positions.push_back(anyFinite());
            if (pick(0, 1))
                for (int k = 0; k < 3 * v; ++k) m.normals.push_back(anyFinite());
            if (pick(0, 1))
                for (int k = 0; k < 2 * v; ++k) m.texcoords.push_back(anyFinite());
            if (pick(0, 7) == 0)
                for (int k = 0; k < 4 * v; ++k) m.colors.push_back(static_cast<std::uint8_t>(pick(0, 255)));
            const int t = pick(1, 30);
            // The upper bound v - 1 is inclusive and valid because v is at least 1. The three
            // corners of a triangle may coincide, which is accepted, so a mesh of one vertex can
            // still have triangles.
            for (int k = 0; k < 3 * t; ++k) m.indices.push_back(static_cast<std::uint32_t>(pick(0, v - 1)));
            m.material = pick(-1, materials - 1);
            p.meshes.push_back(std::move(m));
        }
        return p;
    }

private:
    // Both ends are inclusive, and lo must not be greater than hi. The engine's sequence is fixed
    // by the C++ standard but the distribution's is not, so the same seed can give other payloads
    // with another standard library.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    float unit() {
        // One draw in five takes a boundary of the allowed range: both zeros, 1, the smallest
        // positive float and the largest one below 1.
        static constexpr float edges[] = {0.0f, -0.0f, 1.0f, 1e-45f, 0.99999994f};
        if (pick(0, 4) == 0) return edges[pick(0, 4)];
        return std::uniform_real_distribution<float>(0, 1)(rng_);
    }

    float anyFinite() {
        // One draw in ten takes an extreme: both zeros, the largest finite values, the smallest
        // subnormal and the largest subnormal, negated. The rest of the range need not be covered,
        // as coordinates only have to be finite.
        static constexpr float edges[] = {0.0f, -0.0f, 3.4028235e38f, -3.4028235e38f, 1e-45f, -1.1754942e-38f};
        if (pick(0, 9) == 0) return edges[pick(0, 5)];
        return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_);
    }

    std::mt19937 rng_;
};

TEST(Bxm3RoundTrip, RandomValidPayloadsDecodeToThemselves) {
    // A fixed seed makes a failure repeatable: the index i in the message leads back to the same
    // payload in the same build.
    PayloadGenerator generator(20261216);
    for (int i = 0; i < 1000; ++i) {
        const Payload payload = generator.next();
        // Checks the generator before the codec, so a payload that breaks the rules is reported as
        // such and not as a decoding error.
        ASSERT_EQ(payload.validate(standard()), std::nullopt) << i;
        const std::vector<std::uint8_t> bytes = payload.encoded();
        auto decoded = Payload::decode(bytes, standard());
        ASSERT_TRUE(decoded) << i << ": error " << static_cast<int>(decoded.error());
        ASSERT_EQ(*decoded, payload) << i;
        // Bit-exact too: -0.0 must stay -0.0.
        ASSERT_EQ(decoded->encoded(), bytes) << i;
    }
}

TEST(Bxm3RoundTrip, DecodingUnderSmallerLimitsRefuses) {
    Payload payload;
    payload.meshes = {triangle(), triangle()};
    // Limits belong to the reader: encoded() takes none, so the same bytes are refused with room
    // for one mesh and accepted under the standard limits.
    ModelPreviewLimits one = standard();
    one.maxMeshes = 1;
    EXPECT_EQ(decodeError(payload.encoded(), one), Error::limitExceeded);
    EXPECT_EQ(decodeError(payload.encoded(), standard()), std::nullopt);
}

}  // namespace
}  // namespace bw
