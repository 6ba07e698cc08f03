#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/CheckedArithmetic.h"

namespace bw {
namespace {

TEST(CheckedArithmetic, ExactOrRefused) {
    constexpr auto maxI64 = std::numeric_limits<std::int64_t>::max();
    constexpr auto maxU64 = std::numeric_limits<std::uint64_t>::max();
    std::int64_t i = 0;
    EXPECT_TRUE(checkedAdd(maxI64 - 1, 1, i));
    EXPECT_EQ(i, maxI64);
    EXPECT_FALSE(checkedAdd(maxI64, 1, i));
    EXPECT_TRUE(checkedMultiply(std::int64_t{3037000499}, std::int64_t{3037000499}, i));
    EXPECT_FALSE(checkedMultiply(std::int64_t{3037000500}, std::int64_t{3037000500}, i));

    std::uint64_t u = 0;
    EXPECT_FALSE(checkedMultiply(maxU64 / 2 + 1, 2, u));
    EXPECT_FALSE(checkedAdd(maxU64, 1u, u));
    // A negative operand is not converted first: -1 is no huge unsigned count.
    EXPECT_FALSE(checkedAdd(std::uint64_t{0}, -1, u));
    EXPECT_TRUE(checkedAdd(std::uint64_t{5}, -1, u));
    EXPECT_EQ(u, 4u);
    // Products that fit 64 bits but not the 32-bit result.
    std::uint32_t narrow = 0;
    EXPECT_FALSE(checkedMultiply(std::uint64_t{65536}, 65536, narrow));
    EXPECT_TRUE(checkedMultiply(std::uint64_t{65535}, 65537, narrow));
    EXPECT_EQ(narrow, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace bw
