#include "WidgetSandbox/validation/core/ComplexText.h"

#include "platform/Text.h"

namespace bw {

namespace {

// One code point from UTF-8. A malformed sequence (its maximal subpart) reads as the one U+FFFD it
// is written out as; surrogates that arrive in the 3-byte form (the engine's encoding of lone
// surrogates) read as themselves.
struct Decoded {
    uint32_t cp;
    size_t length;
};

Decoded decodeOne(std::string_view text, size_t at) {
    const UTF8Read read = readUTF8(text, at, LoneSurrogates::keep);
    return {read.valid() ? uint32_t(read.scalar) : 0xFFFD, read.length};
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
            Decoded d = decodeOne(utf8, i);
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
        Decoded d = p[i] < 0x80 ? Decoded{p[i], 1} : decodeOne(utf8, i);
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
