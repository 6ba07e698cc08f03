// The user who views the widget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WidgetViewer {
    int64_t id = 0;
    std::optional<std::string> firstName;
    std::optional<std::string> lastName;
    std::optional<std::string> username;
    bool isPremium = false;

    // "id" always; "first_name", "last_name", "username" when present; "is_premium" only when true.
    // The model keeps numbers as doubles, so "id" is exact up to 2^53 (every id checkViewer admits);
    // write a viewer whose id may be larger with jsonText().
    JSONObject json() const;
    // The same object as text, with "id" written exactly for any int64.
    std::string jsonText() const;

    bool operator==(const WidgetViewer&) const = default;
};

}  // namespace bw
