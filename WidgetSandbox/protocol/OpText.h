// Text helpers shared by the op JSON and canvas JSON writers and the protocol decoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace bw::OpText {

// The op/canvas string rule: a quoted string with " \ \t \n \r escaped, other controls and
// U+2028/U+2029 as \u%04x, everything else as UTF-8; malformed UTF-8 is repaired as platform/Text.h
// says.
void appendQuoted(std::string_view text, std::string& out);

// The op JSON number rule: shortest round-trip text that always shows a fraction or an exponent
// (2 is "2.0"); null for non-finite numbers.
void appendOpNumber(double x, std::string& out);

// Decimal text of a signed integer.
void appendInteger(int64_t x, std::string& out);

// A word with no fractional part (equal to itself rounded half away from zero); NaN never is.
inline bool isIntegral(double x) { return x == std::trunc(x); }

// Truncation toward zero that saturates outside the int64 range and gives 0 for NaN.
int64_t truncatedInt64(double x);

}  // namespace bw::OpText
