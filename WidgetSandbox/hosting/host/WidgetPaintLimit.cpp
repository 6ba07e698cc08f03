/*
 * Ties the two paint limits to their raw text through one table that serves both directions, and
 * words the excess report from the declared maxima.
 */
#include "WidgetSandbox/hosting/host/WidgetPaintLimit.h"

#include "platform/RawTable.h"

namespace bw {

namespace {
constexpr RawTable<WidgetPaintLimit, 2> paintLimits{{
    {WidgetPaintLimit::paint, "paint-limit"},
    {WidgetPaintLimit::backdrop, "backdrop-limit"},
}};
}  // namespace

std::string_view rawValue(WidgetPaintLimit limit) { return rawText(paintLimits, limit); }

std::optional<WidgetPaintLimit> widgetPaintLimitFromRaw(std::string_view raw) { return fromRawText(paintLimits, raw); }

int64_t maximum(WidgetPaintLimit limit) {
    return limit == WidgetPaintLimit::paint ? WidgetPaintLimits::maxHeavyBoxes : WidgetPaintLimits::maxBackdropBoxes;
}

std::string message(WidgetPaintLimit limit, int64_t count) {
    // A count of 20 for the paint limit gives "Paint limit exceeded: 20 boxes with shadows,
    // filters or transparency (max 16)".
    const char* phrase = limit == WidgetPaintLimit::paint ? " boxes with shadows, filters or transparency (max "
                                                          : " boxes with backdrop-filter (max ";
    return "Paint limit exceeded: " + std::to_string(count) + phrase + std::to_string(maximum(limit)) + ")";
}

}  // namespace bw
