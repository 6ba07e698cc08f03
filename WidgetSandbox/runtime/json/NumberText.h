// ECMAScript Number::toString (radix 10): the number text of every JSON writer of our own.
#pragma once

#include <string>

namespace bw::CanvasWords {

// Defined for finite numbers; callers turn non-finite numbers into something else first.
std::string numberText(double x);
void appendNumberText(double x, std::string& out);

}  // namespace bw::CanvasWords
