/*
 * Checks that the byte writer and reader agree on layout, and that a request past the end is
 * refused without harm. Reads answer an optional value and advance only when they succeed, so a
 * test can go on with the same reader after a refusal.
 */
#include "platform/ByteReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bw {
namespace {

TEST(ByteReader, RoundTripsEveryWidthLittleEndian) {
    ByteWriter w;
    w.u8(0xAB);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708ull);
    w.i32(-2);
    w.f64(-0.0);
    w.f32(std::numeric_limits<float>::infinity());
    const auto& bytes = w.bytes();
    // The u16 starts at offset 1 and the u32 at offset 3, so the two bytes checked next are the
    // low ones of each.
    ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 4 + 8 + 4);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(bytes[3], 0xEF);

    ByteReader r(bytes);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.i32(), -2);
    auto zero = r.f64();
    ASSERT_TRUE(zero);
    // -0.0 == 0.0 holds, so only the sign bit shows that the value survived.
    EXPECT_TRUE(std::signbit(*zero));
    EXPECT_EQ(r.f32(), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteReader, ShortReadsFailWithoutMoving) {
    const std::uint8_t raw[] = {1, 2, 3};
    ByteReader r(raw);
    EXPECT_FALSE(r.u32());
    EXPECT_EQ(r.offset(), 0u);
    EXPECT_FALSE(r.take(4));
    EXPECT_FALSE(r.skip(4));
    EXPECT_FALSE(r.seek(4));
    EXPECT_TRUE(r.seek(3));
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(r.take(0));
}

TEST(ByteReader, ArrayCountsAreCheckedBeforeAllocating) {
    const std::uint8_t raw[8] = {};
    ByteReader r(raw);
    // A count whose byte size would wrap must fail, not allocate.
    EXPECT_FALSE(r.readArray<std::uint32_t>(std::numeric_limits<std::uint64_t>::max() / 2));
    EXPECT_FALSE(r.readArray<std::uint32_t>(3));
    // The refused counts moved nothing: two elements still find all eight bytes.
    auto two = r.readArray<std::uint32_t>(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
}

TEST(ByteReader, SubReaderIsConfinedToItsRange) {
    const std::uint8_t raw[] = {1, 0, 0, 0, 2, 0, 0, 0};
    ByteReader r(raw);
    auto inner = r.sub(4);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->u32(), 1u);
    EXPECT_FALSE(inner->u8());
    // Taking the sub-reader moved the outer one past its four bytes, whatever the inner one reads.
    EXPECT_EQ(r.u32(), 2u);
}

TEST(ByteWriter, PatchRefusesOutOfRange) {
    ByteWriter w;
    w.u32(0);
    EXPECT_TRUE(w.patch<std::uint32_t>(0, 7));
    // Four bytes at offset 1 would end at 5, past the four written; a patch never grows the
    // buffer.
    EXPECT_FALSE(w.patch<std::uint32_t>(1, 7));
    EXPECT_FALSE(w.patch<std::uint64_t>(0, 7));
    EXPECT_EQ(ByteReader(w.bytes()).u32(), 7u);
}

}  // namespace
}  // namespace bw
