// Metering of complex-script text (right-to-left and Indic scripts, East Asian ideographs, Hangul).
#pragma once

#include <cstdint>
#include <string_view>

namespace bw {

// True for a text longer than 256 UTF-16 units, or with a UTF-16 unit in U+0590-U+1FFF,
// U+2E80-U+D7FF or U+F900-U+FFEF. Surrogates never match, so astral characters never count.
bool isComplexText(std::string_view utf8);

// The text's cost: words plus wide characters, and at least ceil(UTF-16 length / 1024).
int64_t complexTextUnits(std::string_view utf8);

}  // namespace bw
