// The small CSS vocabulary whose common values the native validator accepts without asking the
// validator script: identifiers, allowed functions, numbers with allowed units, hashes, commas,
// slashes and closing parentheses. Anything else is not refused here; it goes to the script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "WidgetSandbox/protocol/CanvasWords.h"

namespace bw::StyleWords {

// Token kinds in the order of the CSS syntax token list.
enum TokenKind : int { ident = 1, function = 2, hash = 4, number = 10, percentage = 11, dimension = 12, comma = 18, close = 22 };

const CanvasWords::WordTable& properties();
const CanvasWords::WordTable& functions();
bool isUnit(std::string_view unit);
// Whether the normalised value keeps one space between the two tokens. A token is a kind
// (1 ... 24) or a delimiter written as its character.
bool spaced(int previous, int next);
inline constexpr int delimiter(char c) { return 1000 + static_cast<unsigned char>(c); }

// True when the whole value passes; `out` (empty on entry) then holds the normalised value.
bool checkValue(std::string_view value, std::string& out);
// (kind, end) of the number, percentage or dimension at `at` (a digit, "." or "-").
std::optional<std::pair<int, size_t>> scanNumber(std::string_view value, size_t at);

}  // namespace bw::StyleWords
