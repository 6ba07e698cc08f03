// Small helpers for the coding tests: bytes from text and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bw::test {

inline std::vector<uint8_t> blob(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace bw::test
