// Checks that need a tool or data which scripts/setup installs. On a developer's machine they skip
// when it is missing; under CI (CI=true) they fail instead, so a broken setup cannot show green.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace bw::testing {

inline bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

}  // namespace bw::testing

#define BW_SKIP_UNLESS_SET_UP(available, what)                                                        \
    do {                                                                                             \
        if (!(available)) {                                                                          \
            if (::bw::testing::underCi()) FAIL() << what << " is missing; scripts/setup installs it"; \
            GTEST_SKIP() << what << " is not installed";                                             \
        }                                                                                            \
    } while (0)
