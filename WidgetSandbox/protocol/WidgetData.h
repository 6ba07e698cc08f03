// The data attached to a widget.
#pragma once

#include <optional>
#include <string>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WidgetData {
    std::optional<std::string> chatData;
    std::optional<std::string> publicData;

    // "chatData" and "publicData", each only when present.
    JSONObject json() const;
    bool operator==(const WidgetData&) const = default;
};

}  // namespace bw
