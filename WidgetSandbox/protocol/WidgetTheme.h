// The theme a widget is drawn with, and the renderer page's theme message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/protocol/StringMap.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WidgetButtonTokens {
    std::optional<std::string> bg;
    std::optional<std::string> text;
    std::optional<std::string> radius;
    std::optional<std::string> font;
    std::optional<std::string> padding;
    std::optional<std::string> height;
    std::optional<double> pressedOpacity;
    std::optional<double> disabledOpacity;

    // Texts when present; numbers only when present and finite.
    JSONObject json() const;
    bool operator==(const WidgetButtonTokens&) const = default;
};

struct WidgetTextTokens {
    std::optional<double> fontSize;
    std::optional<double> lineHeight;
    std::optional<std::string> padding;

    JSONObject json() const;
    bool operator==(const WidgetTextTokens&) const = default;
};

struct WidgetTheme {
    enum class ColorScheme { light, dark };

    ColorScheme colorScheme = ColorScheme::light;
    // Kept as given; filtered only when sent (checkedParams).
    StringMap params;
    WidgetButtonTokens button;
    WidgetTextTokens text;

    // "dark" exactly gives a dark theme; any other text a light one.
    static WidgetTheme fromScheme(std::string_view scheme);

    // Only the known keys whose values are "#rrggbb" colours, lowered.
    StringMap checkedParams() const;
    // {"type":"theme","theme":{"colorScheme","params"[,"button"][,"text"]}}
    std::string messageJSON() const;

    bool operator==(const WidgetTheme&) const = default;
};

std::string_view rawValue(WidgetTheme::ColorScheme scheme);
std::optional<WidgetTheme::ColorScheme> colorSchemeFromRaw(std::string_view raw);

}  // namespace bw
