// Shortens a text that goes into a diagnostic, never splitting a surrogate pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

// A text of at most `limit` UTF-16 code units is returned unchanged; a longer one keeps its first
// `limit` units (limit - 1 when the last kept unit would be a high surrogate) plus U+2026.
std::string clipped(std::string_view text, size_t limit);

}  // namespace bw
