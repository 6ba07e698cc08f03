/*
 * Checks the encodings and the selector tables of the XPC interface. Feature sets, string maps and
 * lists of doubles are encoded and decoded, and malformed input must give an empty map or no value
 * instead of a partial result. The last test walks the service and client method tables and
 * confirms that looking up a selector gives back its own index.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "remote/StrandelXPCInterface.h"
#include "remote/StrandelXPCProtocol.h"
#include "tests/remote/RemoteCodingSupport.h"

namespace bw {
namespace {

using test::blob;
namespace XPC = StrandelXPCInterface;

TEST(StrandelInterfaceCoding, FeaturesAreSortedAndJoined) {
    // Given in the opposite order, so the sorting shows.
    EXPECT_EQ(XPC::encodeFeatures({"canvasWords", "binaryOps"}), "binaryOps,canvasWords");
    EXPECT_EQ(XPC::encodeFeatures({}), "");
    EXPECT_EQ(XPC::encodeFeatures({"morphUpdates"}), "morphUpdates");
}

TEST(StrandelInterfaceCoding, FeaturesSplitDroppingEmptyPiecesWithoutTrimming) {
    struct Case {
        std::string text;
        std::set<std::string> features;
    };
    // The first text splits at four commas into five pieces, three of them empty, which leaves two
    // names. The space in " b" stays part of the name, and a repeated name collapses in the set.
    const Case cases[] = {
        {",binaryOps,,canvasWords,", {"binaryOps", "canvasWords"}},
        {"", {}},
        {",,,", {}},
        {"a, b", {"a", " b"}},
        {"a,a", {"a"}},
    };
    for (auto& c : cases) EXPECT_EQ(XPC::decodeFeatures(c.text), c.features) << c.text;
}

TEST(StrandelInterfaceCoding, StringMapsReadOnlyObjectsOfText) {
    struct Case {
        std::string json;
        StringMap map;
    };
    // One value that is not text voids the whole object: "a" is not kept when "b" is a number.
    // Broken JSON, no bytes and an array also give an empty map, so the result does not tell them
    // from {}.
    const Case cases[] = {
        {R"(["a"])", {}},
        {R"({"a":"x","b":1})", {}},
        {"", {}},
        {"{", {}},
        {R"({"accent":"#fff"})", {{"accent", "#fff"}}},
        {R"({"a":{"b":"c"}})", {}},
    };
    for (auto& c : cases) EXPECT_EQ(XPC::decodeStrings(blob(c.json)), c.map) << c.json;
    // The quote and the line break must be escaped in the JSON for the map to come back equal.
    StringMap map{{"a", "1"}, {"quote\"", "line\nbreak"}};
    EXPECT_EQ(XPC::decodeStrings(XPC::encodeStrings(map)), map);
}

TEST(StrandelInterfaceCoding, DoublesBlobLengthAndCountLimits) {
    struct Case {
        size_t bytes;
        int64_t max;
        std::optional<size_t> count;
    };
    // A double takes 8 bytes, so 80 bytes hold 10 values, while 81 and 7 are no multiple of 8. The
    // maximum is inclusive: 64 values pass and 65 do not. An empty blob is a valid empty list, but
    // a negative maximum refuses even that.
    const Case cases[] = {
        {80, 64, 10}, {81, 64, std::nullopt}, {8 * 65, 64, std::nullopt}, {8 * 64, 64, 64},
        {0, 64, 0},   {0, -1, std::nullopt},  {7, 64, std::nullopt},
    };
    for (auto& c : cases) {
        auto decoded = XPC::decodeDoubles(std::vector<uint8_t>(c.bytes, 0), c.max);
        // Compares presence first, so the expected count is known to exist when it is read below.
        ASSERT_EQ(decoded.has_value(), c.count.has_value()) << c.bytes << " bytes, max " << c.max;
        if (decoded) {
            EXPECT_EQ(decoded->size(), *c.count);
        }
    }
}

TEST(StrandelInterfaceCoding, DoublesKeepEveryBit) {
    // Includes values that ordinary arithmetic or text could alter: negative zero, two NaNs with
    // their own payload bits, and the smallest subnormal.
    const std::vector<double> values{-0.0,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::bit_cast<double>(uint64_t{0x7ff8'0000'0000'1234}),
                                     std::bit_cast<double>(uint64_t{0xfff0'0000'0000'0001}),
                                     std::numeric_limits<double>::denorm_min(),
                                     1.5};
    auto bytes = XPC::encodeDoubles(values);
    ASSERT_EQ(bytes.size(), values.size() * 8);
    // 1.5 is the value at index 6, so it fills bytes 48 to 55 and this reads byte 55.
    EXPECT_EQ(bytes[8 * 6 + 7], 0x3f);  // little-endian: the sign and exponent byte of 1.5 comes last
    auto back = XPC::decodeDoubles(bytes, 64);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), values.size());
    // Compared as bits because == would accept 0.0 for -0.0 and would reject a NaN that came back
    // intact.
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>((*back)[i]), std::bit_cast<uint64_t>(values[i])) << i;
}

// Receivers dispatch on the number a selector looks up: each table's selectors find their own
// place, and near misses (a prefix, a longer text, another case, the other table's) find none.
TEST(StrandelInterfaceTables, SelectorsLookUpTheirOwnPlaceAndNothingElse) {
    auto service = XPC::service()->methods();
    auto client = XPC::client()->methods();
    // The looked-up number must equal the position in the table, so reordering the table or the
    // message numbers without the other fails here.
    for (size_t i = 0; i < service.size(); ++i) {
        auto found = XPC::serviceMessage(service[i].selector);
        ASSERT_TRUE(found) << service[i].selector;
        EXPECT_EQ(static_cast<size_t>(*found), i) << service[i].selector;
    }
    for (size_t i = 0; i < client.size(); ++i) {
        auto found = XPC::clientMessage(client[i].selector);
        ASSERT_TRUE(found) << client[i].selector;
        EXPECT_EQ(static_cast<size_t>(*found), i) << client[i].selector;
    }
    // A hit in either table fails the check.
    for (std::string miss : {"", "event", "event:x", "Event:", "ops:canvas", "query:reply::", "log:"})
        EXPECT_FALSE(XPC::serviceMessage(miss) || XPC::clientMessage(miss)) << miss;
    // Each selector belongs to the opposite table, so a receiver does not accept messages meant
    // for the other side.
    EXPECT_FALSE(XPC::serviceMessage(XPC::Client::ops));
    EXPECT_FALSE(XPC::clientMessage(XPC::Service::event));
}

}  // namespace
}  // namespace bw
