// Text helpers over UTF-8 `std::string`: validation and repair, UTF-16 lengths and slices (the unit
// in which many limits are counted) and cutting to extended grapheme clusters (the "characters"
// of cut limits).
//
// Malformed input, for every function here: UTF-8 is read strictly (no over-long forms, no
// surrogates, nothing above U+10FFFF), and each maximal invalid subpart (the longest start of a
// well-formed sequence, else a single byte: Unicode's recommended practice) is one error.
// `isValidUTF8` refuses text that holds one; everything else reads it as one U+FFFD, which is one
// UTF-16 unit and is written out as U+FFFD, so output is always well-formed.
// The one exception is asked for by name: the JavaScript engine writes a lone surrogate of a string
// in its 3-byte form (ED A0..BF 80..BF), and a reader given `LoneSurrogates::keep` reads that as the
// one UTF-16 unit it stood for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

enum class LoneSurrogates { invalid, keep };

// One scalar read at byte `at` (below the text's size) and the bytes it takes. An invalid subpart
// reads as `invalidScalar`; a kept lone surrogate as its own value (0xD800 to 0xDFFF).
constexpr char32_t invalidScalar = 0x110000;
struct UTF8Read {
    char32_t scalar = invalidScalar;
    std::size_t length = 1;
    bool valid() const { return scalar != invalidScalar; }
};
// Inline: hot decoders (the binary op stream, text measures) call it once per non-ASCII scalar.
inline UTF8Read readUTF8(std::string_view text, std::size_t at, LoneSurrogates surrogates = LoneSurrogates::invalid);

// The number of leading ASCII bytes, read eight at a time; most text that crosses a boundary is
// all ASCII, so decoders skip such runs before reading scalars one by one.
inline std::size_t asciiPrefixLength(std::string_view text);

// Appends one scalar as UTF-8; a value that is no scalar (a surrogate, `invalidScalar`) as U+FFFD.
void appendUTF8(std::string& out, char32_t scalar);

bool isValidUTF8(std::string_view bytes);
// Valid input comes back unchanged.
std::string repairedUTF8(std::string_view bytes);

std::size_t utf16Length(std::string_view text);

// The code units [start, start + length) of the text, as UTF-8. A surrogate pair is never split:
// a pair cut by the start is left out, and so is a pair cut by the end. Offsets past the end are
// clamped.
std::string utf16Slice(std::string_view text, std::size_t start, std::size_t length = std::u16string::npos);
// The first `limit` code units, as above.
inline std::string utf16Prefix(std::string_view text, std::size_t limit) { return utf16Slice(text, 0, limit); }

// Conversions; a lone surrogate in UTF-16 becomes U+FFFD.
std::u16string toUTF16(std::string_view text, LoneSurrogates surrogates = LoneSurrogates::invalid);
std::string fromUTF16(std::u16string_view text);

// Extended grapheme clusters, as ICU's character break rules find them.
std::size_t graphemeCount(std::string_view text);
// The first `limit` grapheme clusters (the whole text when it has no more).
std::string graphemePrefix(std::string_view text, std::size_t limit);
// Offsets in UTF-16 units where the clusters of the text start, then the text's length ({0} when empty).
std::vector<std::size_t> graphemeBoundaries(std::u16string_view text);

// The first line of the text that is not empty (without its newline); empty when there is none.
std::string firstNonEmptyLine(std::string_view text);

namespace detail {

// One scalar at `p` (n >= 1 bytes); answers the bytes taken. An invalid sequence takes its maximal
// subpart (at least one byte) and decodes as `invalidScalar`.
inline std::size_t decodeUTF8(const unsigned char* p, std::size_t n, char32_t& scalar, LoneSurrogates surrogates) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED && surrogates == LoneSurrogates::invalid) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        scalar = invalidScalar;
        return 1;
    }
    if (n < 2 || p[1] < low || p[1] > high) {
        scalar = invalidScalar;
        return 1;
    }
    value = (value << 6) | (p[1] & 0x3F);
    for (std::size_t i = 2; i <= need; ++i) {
        if (i >= n || (p[i] & 0xC0) != 0x80) {
            scalar = invalidScalar;
            return i;
        }
        value = (value << 6) | (p[i] & 0x3F);
    }
    scalar = value;
    return need + 1;
}

}  // namespace detail

inline UTF8Read readUTF8(std::string_view text, std::size_t at, LoneSurrogates surrogates) {
    UTF8Read read;
    read.length = detail::decodeUTF8(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at,
                                     read.scalar, surrogates);
    return read;
}

inline std::size_t asciiPrefixLength(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace bw
