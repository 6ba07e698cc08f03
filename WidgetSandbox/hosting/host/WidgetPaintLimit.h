// The two paint budgets a renderer page enforces, and the text of an excess report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

enum class WidgetPaintLimit { paint, backdrop };

struct WidgetPaintLimits {
    // Boxes with shadows, filters or transparency.
    static constexpr int64_t maxHeavyBoxes = 16;
    // Boxes with a backdrop filter.
    static constexpr int64_t maxBackdropBoxes = 2;
    static constexpr std::array<WidgetPaintLimit, 2> allCases{WidgetPaintLimit::paint, WidgetPaintLimit::backdrop};
};

// "paint-limit" or "backdrop-limit".
std::string_view rawValue(WidgetPaintLimit limit);
// Exactly the two raw values; nothing for any other text.
std::optional<WidgetPaintLimit> widgetPaintLimitFromRaw(std::string_view raw);
int64_t maximum(WidgetPaintLimit limit);
// "Paint limit exceeded: <count> boxes with ... (max <maximum>)"; the count is written as given.
std::string message(WidgetPaintLimit limit, int64_t count);

}  // namespace bw
