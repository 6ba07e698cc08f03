// A widget's request to the messaging server, and its answer or failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WidgetRequest {
    std::string data;
    bool wallet = false;

    bool operator==(const WidgetRequest&) const = default;
};

struct WidgetRequestAnswer {
    std::optional<std::string> result;

    // {"result": result}, or the empty object without a result.
    JSONObject json() const;
    bool operator==(const WidgetRequestAnswer&) const = default;
};

enum class WidgetRequestFailure { timeout, rateLimited, notAllowed, failed, rejected, badRequest };

// The code the widget receives and the coded outcome carries: "TIMEOUT", "RATE_LIMITED", ...
std::string_view code(WidgetRequestFailure failure);

}  // namespace bw
