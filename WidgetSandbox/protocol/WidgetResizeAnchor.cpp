/*
 * Maps the two anchors to and from their text through one table, so both directions agree and a
 * new anchor needs one row.
 */
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"

#include "platform/RawTable.h"

namespace bw {

namespace {
constexpr RawTable<WidgetResizeAnchor, 2> anchors{{
    {WidgetResizeAnchor::top, "top"},
    {WidgetResizeAnchor::bottom, "bottom"},
}};
}  // namespace

std::string_view rawValue(WidgetResizeAnchor anchor) { return rawText(anchors, anchor); }
std::optional<WidgetResizeAnchor> resizeAnchorFromRaw(std::string_view raw) { return fromRawText(anchors, raw); }

}  // namespace bw
