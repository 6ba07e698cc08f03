/*
 * Tests the byte form of canvas batches and binary ops, both by round trip and with input that an
 * encoder would not produce. Canvas blobs are forged through CanvasBlob, which writes counts
 * without checking them. Decoding either yields the whole value or nothing, so a bad blob never
 * gives a partial result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "platform/ByteReader.h"
#include "remote/SandboxRemoteCoding.h"

namespace bw {
namespace {

namespace Coding = SandboxRemoteCoding;
using Bytes = std::vector<uint8_t>;

// A canvas blob written field by field, so a test can forge counts the encoder would never write.
struct CanvasBlob {
    // The layout is a u32 entry count, then for each entry an i64 key, a u32 word count, the words
    // as f64, a u32 string count, and each string as a u32 length with its bytes.
    ByteWriter out;
    // The count is written as given, whatever number of entries follows; CanvasBlob(4097) with no
    // entries is a valid way to forge one.
    explicit CanvasBlob(uint32_t entries) { out.u32(entries); }
    // Word values are their own indexes, so two words read back as {0, 1}.
    CanvasBlob& entry(int64_t key, uint32_t words, std::vector<std::string> strings = {}) {
        out.i64(key);
        out.u32(words);
        for (uint32_t i = 0; i < words; ++i) out.f64(i);
        out.u32(static_cast<uint32_t>(strings.size()));
        for (auto& s : strings) {
            out.u32(static_cast<uint32_t>(s.size()));
            out.append(std::string_view(s));
        }
        return *this;
    }
    Bytes bytes() const { return out.bytes(); }
};

// Covers the awkward values: keys out of order and negative, a batch without words, one without
// strings, an empty string, text beyond ASCII, and negative zero.
StagedCanvasBatches sample() {
    StagedCanvasBatches canvas;
    canvas[7] = WidgetCanvasBatch({1, 2.5}, {"fill", "\xC3\xA9t\xC3\xA9"});
    canvas[-1] = WidgetCanvasBatch({}, {""});
    canvas[3] = WidgetCanvasBatch({-0.0}, {});
    return canvas;
}

TEST(RemotePayloadCoding, EmptyCanvasIsFourZeroBytes) {
    auto bytes = Coding::encode(StagedCanvasBatches{});
    EXPECT_EQ(bytes, Bytes(4, 0));
    EXPECT_EQ(Coding::decodeCanvas(bytes), StagedCanvasBatches{});
    // A byte left over after the last entry makes the blob invalid, and so does a missing count.
    bytes.push_back(0);
    EXPECT_FALSE(Coding::decodeCanvas(bytes));
    EXPECT_FALSE(Coding::decodeCanvas(Bytes{}));
}

// Reads the blob by hand, so that the order is checked in the bytes and not in the decoded map.
// Compared as unsigned numbers, -1 would come last and not first.
TEST(RemotePayloadCoding, CanvasEntriesAreWrittenInSignedKeyOrder) {
    auto bytes = Coding::encode(sample());
    ByteReader reader(bytes);
    EXPECT_EQ(reader.u32(), 3u);
    std::vector<int64_t> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(*reader.i64());
        auto words = *reader.u32();
        reader.skip(words * 8);
        auto strings = *reader.u32();
        for (uint32_t s = 0; s < strings; ++s) reader.skip(*reader.u32());
    }
    EXPECT_EQ(keys, (std::vector<int64_t>{-1, 3, 7}));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(Coding::decodeCanvas(bytes), sample());
}

// The counts announce more than any shorter prefix holds, so each cut, down to no bytes at all,
// must be noticed.
TEST(RemotePayloadCoding, CanvasCutAnywhereIsNothing) {
    auto bytes = Coding::encode(sample());
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(Coding::decodeCanvas(std::span(bytes).first(length))) << length;
}

TEST(RemotePayloadCoding, CanvasLimitsHoldExactlyAndRefuseOneMore) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<size_t> entries;
    };
    CanvasBlob at4096(4096);
    for (int64_t key = 0; key < 4096; ++key) at4096.entry(key, 0);
    // The keys are only 0, 1 and 2, so 4096 entries decode to a map of three.
    CanvasBlob repeated(4096);
    for (int64_t key = 0; key < 4096; ++key) repeated.entry(key % 3, 0);
    // Word, string and byte limits apply to the sum over all entries. Each row splits its amount
    // over two entries, which would pass a check made per entry: 65,536 + 65,536 strings are
    // allowed, and one more is refused.
    const uint32_t half = Coding::maxCanvasWords / 2;
    const std::string big(Coding::maxCanvasStringBytes / 2, 'x');
    auto strings = [](size_t n) { return std::vector<std::string>(n, ""); };
    const Case cases[] = {
        {"4097 entries", CanvasBlob(4097).bytes(), std::nullopt},
        {"4096 entries", at4096.bytes(), 4096},
        {"4096 entries, three keys", repeated.bytes(), 3},
        {"words at the limit", CanvasBlob(2).entry(1, half).entry(2, half).bytes(), 2},
        {"one word more", CanvasBlob(2).entry(1, half).entry(2, half + 1).bytes(), std::nullopt},
        {"strings at the limit", CanvasBlob(2).entry(1, 0, strings(65'536)).entry(2, 0, strings(65'536)).bytes(), 2},
        {"one string more", CanvasBlob(2).entry(1, 0, strings(65'536)).entry(2, 0, strings(65'537)).bytes(), std::nullopt},
        {"string bytes at the limit", CanvasBlob(2).entry(1, 0, {big}).entry(2, 0, {big}).bytes(), 2},
        {"one string byte more", CanvasBlob(2).entry(1, 0, {big}).entry(2, 0, {big + "y"}).bytes(), std::nullopt},
    };
    for (auto& c : cases) {
        auto decoded = Coding::decodeCanvas(c.bytes);
        ASSERT_EQ(decoded.has_value(), c.entries.has_value()) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->size(), *c.entries) << c.name;
        }
    }
    // A forged word count with no words behind it.
    ByteWriter forged;
    forged.u32(1);
    forged.i64(1);
    forged.u32(4'000'000);
    EXPECT_FALSE(Coding::decodeCanvas(forged.bytes()));
    // Oversized blobs are refused before they are read.
    Bytes huge(Coding::maxCanvasBlobBytes + 1, 0);
    EXPECT_FALSE(Coding::decodeCanvas(huge));
}

TEST(RemotePayloadCoding, CanvasStringsMustBeValidUTF8) {
    // In order: an overlong slash, a surrogate half, a sequence cut short, a byte UTF-8 doesn't
    // use, a stray continuation byte, and a value above U+10FFFF.
    const std::string cases[] = {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xFF", "ok\x80", "\xF4\x90\x80\x80"};
    // The bad string comes second, so checking the first string alone would not be enough.
    for (auto& bad : cases) EXPECT_FALSE(Coding::decodeCanvas(CanvasBlob(1).entry(1, 0, {"fine", bad}).bytes())) << bad;
    EXPECT_TRUE(Coding::decodeCanvas(CanvasBlob(1).entry(1, 0, {"\xF0\x9F\x98\x80"}).bytes()));
}

TEST(RemotePayloadCoding, RepeatedCanvasKeyKeepsTheLaterBatch) {
    auto decoded = Coding::decodeCanvas(CanvasBlob(2).entry(5, 1, {"first"}).entry(5, 2, {"second"}).bytes());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    // The later batch replaces the earlier one whole: two words and "second", with nothing merged
    // from "first".
    EXPECT_EQ(decoded->at(5), WidgetCanvasBatch({0, 1}, {"second"}));
}

TEST(RemotePayloadCoding, PayloadsKeepEveryBit) {
    // A signaling NaN with a payload. Arithmetic on it could change its bits, so it shows whether
    // the words are moved as raw bits.
    const double nan = std::bit_cast<double>(uint64_t{0x7ff4'0000'0000'00ab});
    StagedCanvasBatches canvas;
    canvas[9] = WidgetCanvasBatch({nan, -0.0, std::numeric_limits<double>::infinity()}, {"a"});
    auto back = Coding::decodeCanvas(Coding::encode(canvas));
    ASSERT_TRUE(back);
    auto& words = back->at(9).words();
    ASSERT_EQ(words.size(), 3u);
    // NaN is unequal to itself, so the bits are compared; the sign of zero below needs signbit for
    // a like reason, as -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(words[0]), std::bit_cast<uint64_t>(nan));
    EXPECT_TRUE(std::signbit(words[1]));

    BinaryOpsPayload payload{{0, -1, INT32_MIN, INT32_MAX, 0x01020304}, {0xff, 0, 'a'}};
    auto [w, s] = Coding::encode(payload);
    // Five words of 4 bytes each. The last starts at byte 16, where 0x01020304 puts its lowest
    // byte first.
    EXPECT_EQ(w.size(), 20u);
    EXPECT_EQ(w[16], 0x04);  // little-endian
    EXPECT_EQ(Coding::decodeBinary(w, s), payload);
    EXPECT_EQ(Coding::decodeBinary({}, {}), BinaryOpsPayload{});
}

TEST(RemotePayloadCoding, BinaryOpsLimits) {
    struct Case {
        std::string name;
        size_t words;
        size_t strings;
        bool decodes;
    };
    // The first column is in bytes, while the limit counts words, hence the factor 4. Six bytes
    // fail because they don't divide into whole words.
    const Case cases[] = {
        {"6-byte words", 6, 0, false},
        {"words at the limit", Coding::maxBinaryWords * 4, 0, true},
        {"one word more", Coding::maxBinaryWords * 4 + 4, 0, false},
        {"strings at the limit", 0, Coding::maxBinaryStringBytes, true},
        {"one string byte more", 0, Coding::maxBinaryStringBytes + 1, false},
    };
    for (auto& c : cases) {
        auto decoded = Coding::decodeBinary(Bytes(c.words, 0), Bytes(c.strings, 0));
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->words.size() * 4 + decoded->strings.size(), c.words + c.strings) << c.name;
        }
    }
}

}  // namespace
}  // namespace bw
