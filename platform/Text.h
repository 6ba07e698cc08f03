// Text helpers over UTF-8 `std::string`: validation and repair, UTF-16 lengths and slices (the unit
// in which many limits are counted) and cutting to extended grapheme clusters (the "characters"
// of cut limits).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

bool isValidUTF8(std::string_view bytes);
// Each maximal invalid subpart becomes one U+FFFD (the Unicode recommended practice); valid input
// comes back unchanged.
std::string repairedUTF8(std::string_view bytes);

// UTF-16 code units of the text (an invalid subpart counts as the one unit of its U+FFFD).
std::size_t utf16Length(std::string_view text);

// The code units [start, start + length) of the text, as UTF-8. A surrogate pair is never split:
// a pair cut by the start is left out, and so is a pair cut by the end. Offsets past the end are
// clamped. Invalid input is repaired first.
std::string utf16Slice(std::string_view text, std::size_t start, std::size_t length = std::u16string::npos);
// The first `limit` code units, as above.
inline std::string utf16Prefix(std::string_view text, std::size_t limit) { return utf16Slice(text, 0, limit); }

// Conversions; lone surrogates and invalid subparts become U+FFFD.
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);

// Extended grapheme clusters, as ICU's character break rules find them.
std::size_t graphemeCount(std::string_view text);
// The first `limit` grapheme clusters (the whole text when it has no more). Invalid input is repaired.
std::string graphemePrefix(std::string_view text, std::size_t limit);

}  // namespace bw
