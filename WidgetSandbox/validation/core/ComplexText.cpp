#include "WidgetSandbox/validation/core/ComplexText.h"

namespace bw {

namespace {

// One code point from UTF-8. Malformed bytes read as U+FFFD, one byte at a time; surrogates that
// arrive in the 3-byte form (the engine's encoding of lone surrogates) read as themselves.
struct Decoded {
    uint32_t cp;
    size_t length;
};

Decoded decodeOne(const unsigned char* p, size_t left) {
    unsigned char b = p[0];
    if (b < 0x80) return {b, 1};
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF && cont(1)) return {uint32_t(b & 0x1F) << 6 | (p[1] & 0x3F), 2};
    if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
        uint32_t cp = uint32_t(b & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        if (cp >= 0x800) return {cp, 3};
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        uint32_t cp = uint32_t(b & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 | uint32_t(p[2] & 0x3F) << 6 |
                      (p[3] & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
    return {0xFFFD, 1};
}

bool complexUnit(uint32_t u) {
    return (u >= 0x0590 && u <= 0x1FFF) || (u >= 0x2E80 && u <= 0xD7FF) || (u >= 0xF900 && u <= 0xFFEF);
}

bool wide(uint32_t cp) {
    // A lone surrogate is counted as the U+FFFD it stands for.
    return (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xDFFF) || cp >= 0xF900;
}

}  // namespace

bool isComplexText(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size();
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++units;
            ++i;
        } else {
            Decoded d = decodeOne(p + i, n - i);
            i += d.length;
            if (d.cp >= 0x10000) {
                units += 2;
            } else {
                ++units;
                if (complexUnit(d.cp)) return true;
            }
        }
        if (units > 256) return true;
    }
    return false;
}

int64_t complexTextUnits(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size();
    int64_t count = 0;
    int64_t units16 = 0;
    bool inWord = false;
    // A word's terminator is consumed with it; since a terminator can never start a word, counting
    // word starts and wide scalars separately gives the same total.
    for (size_t i = 0; i < n;) {
        Decoded d = p[i] < 0x80 ? Decoded{p[i], 1} : decodeOne(p + i, n - i);
        i += d.length;
        units16 += d.cp >= 0x10000 ? 2 : 1;
        uint32_t cp = d.cp;
        if (wide(cp)) {
            ++count;
            inWord = false;
            continue;
        }
        bool wordScalar = cp >= 0x21 && cp != '-' && cp != '/' && cp != '?' && cp != 0x200B;
        if (wordScalar && !inWord) ++count;
        inWord = wordScalar;
    }
    int64_t floorUnits = (units16 + 1023) / 1024;
    return count > floorUnits ? count : floorUnits;
}

}  // namespace bw
