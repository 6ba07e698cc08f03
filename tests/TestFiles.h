// "@File" filters (tests/TestMain.cpp) pick a suite file's tests by the file gtest records for each,
// which for a TEST_P is the file of the TEST_P itself. A fixture whose TEST_Ps are in a header is
// instantiated with BW_INSTANTIATE_TEST_SUITE_P instead, so that its tests belong to the file that
// instantiates them and run in that file's ctest entry.
#pragma once

#include <gtest/gtest.h>

namespace bw::testfiles {

// Records that the tests of the instantiated suite "Prefix/Fixture" belong to `file`.
bool instantiatedIn(const char* suite, const char* file);

}  // namespace bw::testfiles

#define BW_INSTANTIATE_TEST_SUITE_P(prefix, fixture, ...)                               \
    INSTANTIATE_TEST_SUITE_P(prefix, fixture, __VA_ARGS__);                             \
    [[maybe_unused]] static const bool bw_instantiated_##prefix##_##fixture##_in_file = \
        ::bw::testfiles::instantiatedIn(#prefix "/" #fixture, __FILE__)
