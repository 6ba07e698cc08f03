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
UTF8Read readUTF8(std::string_view text, std::size_t at, LoneSurrogates surrogates = LoneSurrogates::invalid);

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

}  // namespace bw
