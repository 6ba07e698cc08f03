// The contract between the client and the Strandel service beside the messages themselves: the
// service bundle's name, the open time-out, and the three small encodings (feature sets as text,
// string maps as JSON, lists of doubles as raw little-endian bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/protocol/StringMap.h"

namespace bw::StrandelXPCInterface {

inline constexpr std::string_view bundleName = "StrandelService.xpc";
inline constexpr double openTimeoutSeconds = 15;
// What the client's receiver accepts in one statistics message.
inline constexpr int64_t maxStatsDoubles = 64;

// Sorted, joined by ","; the empty set gives "".
std::string encodeFeatures(const std::set<std::string>& features);
// Split at ",", empty pieces dropped, nothing trimmed.
std::set<std::string> decodeFeatures(std::string_view text);

// One JSON object of text members; anything else reads as the empty map.
std::vector<uint8_t> encodeStrings(const StringMap& map);
StringMap decodeStrings(std::span<const uint8_t> blob);

// 8 little-endian bytes per value. Nothing when the length is not a multiple of 8 or the count is
// above max.
std::vector<uint8_t> encodeDoubles(std::span<const double> values);
std::optional<std::vector<double>> decodeDoubles(std::span<const uint8_t> blob, int64_t max);

}  // namespace bw::StrandelXPCInterface
