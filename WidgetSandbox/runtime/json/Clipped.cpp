#include "WidgetSandbox/runtime/json/Clipped.h"

namespace bw {

namespace {

// Byte length of the UTF-8 sequence led by b (1 for a stray continuation byte).
size_t sequenceLength(unsigned char b) {
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

}  // namespace

std::string clipped(std::string_view text, size_t limit) {
    size_t units = 0;
    size_t pos = 0;
    size_t cut = std::string_view::npos;
    while (pos < text.size()) {
        const size_t len = sequenceLength(static_cast<unsigned char>(text[pos]));
        const size_t charUnits = len == 4 ? 2 : 1;
        if (cut == std::string_view::npos && units + charUnits > limit) cut = pos;
        units += charUnits;
        if (units > limit) break;
        pos += len;
    }
    if (units <= limit) return std::string(text);
    // A supplementary character whose high surrogate would be the last kept unit is dropped whole.
    std::string out(text.substr(0, cut));
    out += "\xE2\x80\xA6";
    return out;
}

}  // namespace bw
