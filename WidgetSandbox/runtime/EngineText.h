// Texts at the engine boundary, shared by both backends so that they agree byte for byte.
#pragma once

#include <string>

namespace bw {

// A number argument of a string host function: integral values below 10^15 in magnitude as decimal
// integers ("-0" gives "0"), everything else as JavaScript's shortest text ("NaN", "Infinity").
std::string hostArgumentText(double number);

}  // namespace bw
