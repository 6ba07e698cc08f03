/*
 * Builds the theme message as JSON text. messageJSON gathers the scheme's name from the
 * colorSchemes table, the params that pass checkedParams, and the objects of the two token
 * structs. setText and setFinite skip unset tokens, so an absent member means that the theme says
 * nothing about it.
 */
#include "WidgetSandbox/protocol/WidgetTheme.h"

#include <cmath>

#include "WidgetSandbox/protocol/SdkPolicyData.h"
#include "platform/RawTable.h"

namespace bw {

namespace {

void setText(JSONObject& object, const char* key, const std::optional<std::string>& value) {
    if (value) object.setValue(JSONValue::string(*value), key);
}

// A NaN or infinite token is dropped like an unset one, because JSON has no number for it; the
// other tokens are still sent.
void setFinite(JSONObject& object, const char* key, const std::optional<double>& value) {
    if (value && std::isfinite(*value)) object.setValue(JSONValue::number(*value), key);
}

}  // namespace

JSONObject WidgetButtonTokens::json() const {
    JSONObject object;
    setText(object, "bg", bg);
    setText(object, "text", text);
    setText(object, "radius", radius);
    setText(object, "font", font);
    setText(object, "padding", padding);
    setText(object, "height", height);
    setFinite(object, "pressedOpacity", pressedOpacity);
    setFinite(object, "disabledOpacity", disabledOpacity);
    return object;
}

JSONObject WidgetTextTokens::json() const {
    JSONObject object;
    setFinite(object, "fontSize", fontSize);
    setFinite(object, "lineHeight", lineHeight);
    setText(object, "padding", padding);
    return object;
}

WidgetTheme WidgetTheme::fromScheme(std::string_view scheme) {
    WidgetTheme theme;
    // The match is case-sensitive: Dark gives a light theme.
    theme.colorScheme = scheme == "dark" ? ColorScheme::dark : ColorScheme::light;
    return theme;
}

// Wraps the params as a JSON object because the policy check takes a JSON value; the stored params
// stay unchanged.
StringMap WidgetTheme::checkedParams() const {
    JSONObject object;
    for (const auto& [key, value] : params) object.setValue(JSONValue::string(value), key);
    return SdkPolicy::checkThemeParams(JSONValue::object(std::move(object)));
}

std::string WidgetTheme::messageJSON() const {
    JSONObject paramsObject;
    for (const auto& [key, value] : checkedParams()) paramsObject.setValue(JSONValue::string(value), key);

    JSONObject inner;
    inner.setValue(JSONValue::string(std::string(rawValue(colorScheme))), "colorScheme");
    inner.setValue(JSONValue::object(std::move(paramsObject)), "params");
    // params is sent even when empty, but button and text only when some token survived: a button
    // whose sole token is a NaN opacity yields an empty object and no member.
    if (auto tokens = button.json(); !tokens.empty()) inner.setValue(JSONValue::object(std::move(tokens)), "button");
    if (auto tokens = text.json(); !tokens.empty()) inner.setValue(JSONValue::object(std::move(tokens)), "text");

    JSONObject message;
    message.setValue(JSONValue::string("theme"), "type");
    message.setValue(JSONValue::object(std::move(inner)), "theme");
    return JSONValue::object(std::move(message)).jsonText();
}

namespace {
constexpr RawTable<WidgetTheme::ColorScheme, 2> colorSchemes{{
    {WidgetTheme::ColorScheme::light, "light"},
    {WidgetTheme::ColorScheme::dark, "dark"},
}};
}  // namespace

std::string_view rawValue(WidgetTheme::ColorScheme scheme) { return rawText(colorSchemes, scheme); }
std::optional<WidgetTheme::ColorScheme> colorSchemeFromRaw(std::string_view raw) { return fromRawText(colorSchemes, raw); }

}  // namespace bw
