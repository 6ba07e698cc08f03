// Insets of the widget's content, and the renderer page's safe-area message.
#pragma once

#include <string>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WidgetContentSafeArea {
    double top = 0;
    double right = 0;
    double bottom = 0;
    double left = 0;
    double cornerLeft = 0;
    double cornerRight = 0;

    // All six members, always; a value that is not finite is written as 0.
    JSONObject json() const;
    // {"type":"safeArea","inset":json}
    std::string messageJSON() const;

    bool operator==(const WidgetContentSafeArea&) const = default;
};

}  // namespace bw
