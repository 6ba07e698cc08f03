// The usda reader: the text form, parsed by recursive descent under a nesting limit, a token length cap
// and the element budget, into one layer. What the previewer does not use is parsed and skipped.
#pragma once

#include <string>
#include <string_view>

#include "modelpreview/import/usd/UsdLayer.h"
#include "platform/Expected.h"

namespace bw::Usd {

// Prims, dictionaries, tuples and arrays together nest at most this deep.
inline constexpr int maxTextNesting = 64;
// A string, identifier or number longer than this is refused.
inline constexpr std::size_t maxTokenLength = 1 << 20;

Expected<Layer, std::string> readText(std::string_view text);

}  // namespace bw::Usd
