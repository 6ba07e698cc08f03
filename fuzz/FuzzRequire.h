// A fuzz target's check: a broken invariant must crash, so the fuzzer keeps the input.
#pragma once

#include <cstdlib>

namespace bw::fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace bw::fuzz
