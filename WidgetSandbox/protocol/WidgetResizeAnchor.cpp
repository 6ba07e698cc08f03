#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"

namespace bw {

std::string_view rawValue(WidgetResizeAnchor anchor) {
    return anchor == WidgetResizeAnchor::Bottom ? "bottom" : "top";
}

std::optional<WidgetResizeAnchor> resizeAnchorFromRaw(std::string_view raw) {
    if (raw == "top") return WidgetResizeAnchor::Top;
    if (raw == "bottom") return WidgetResizeAnchor::Bottom;
    return std::nullopt;
}

}  // namespace bw
