// The edge of the widget that stays in place when its height changes.
#pragma once

#include <optional>
#include <string_view>

namespace bw {

enum class WidgetResizeAnchor { top, bottom };

std::string_view rawValue(WidgetResizeAnchor anchor);
std::optional<WidgetResizeAnchor> resizeAnchorFromRaw(std::string_view raw);

}  // namespace bw
