// A fuzz target. The targets of a folder share one executable, linked once; each target's name is a
// link to it, and the name it is started under picks the target (FuzzMain.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bw::fuzz {

using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);
bool registerTarget(const char* name, TestOneInput test);

}  // namespace bw::fuzz

// BW_FUZZ_TARGET(Name) { ... }: the body sees `data` and `size`, and returns 0.
#define BW_FUZZ_TARGET(name)                                                                                     \
    static int name##TestOneInput(const std::uint8_t* data, std::size_t size);                                   \
    [[maybe_unused]] static const bool name##Registered = ::bw::fuzz::registerTarget(#name, name##TestOneInput); \
    static int name##TestOneInput(const std::uint8_t* data, std::size_t size)
