// Checks of what a widget receives from its host: data, viewer, chat type, theme parameters,
// locale and answers. Data and viewer checks drop the fields that break their rules and name them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WidgetSandbox/protocol/StringMap.h"
#include "WidgetSandbox/protocol/WidgetChatType.h"
#include "WidgetSandbox/protocol/WidgetData.h"
#include "WidgetSandbox/protocol/WidgetRequest.h"
#include "WidgetSandbox/protocol/WidgetViewer.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::SdkPolicy {

struct CheckedWidgetData {
    std::optional<std::string> chatData;
    std::optional<std::string> publicData;
    std::vector<std::string> rejected;  // "chatData", "publicData", in this order

    bool operator==(const CheckedWidgetData&) const = default;
};

struct CheckedViewer {
    std::optional<WidgetViewer> viewer;
    std::vector<std::string> rejected;  // "first_name", "last_name", "username", "is_premium"

    bool operator==(const CheckedViewer&) const = default;
};

struct CheckedAnswer {
    std::optional<std::string> result;

    bool operator==(const CheckedAnswer&) const = default;
};

// The rule each viewer field broke, as the engine quotes it (the dashes are en dashes).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> viewerFieldRules{{
    {"first_name", "not text of 1\u201364 UTF-16 code units"},
    {"last_name", "not text of 1\u201364 UTF-16 code units"},
    {"username", "not 5\u201332 characters of A\u2013Z, a\u2013z, 0\u20139 and _"},
    {"is_premium", "not a boolean"},
}};

inline constexpr std::array<std::string_view, 15> themeKeys{
    "bg_color", "text_color", "hint_color", "link_color", "button_color",
    "button_text_color", "secondary_bg_color", "accent_text_color", "subtitle_text_color",
    "destructive_text_color", "section_bg_color", "section_header_text_color", "section_separator_color",
    "header_bg_color", "bottom_bar_bg_color"};

inline constexpr size_t maxWidgetDataBytes = 1024;
inline constexpr size_t maxRequestResultBytes = 1024;
inline constexpr int64_t maxViewerId = 9007199254740991;  // 2^53 - 1
inline constexpr size_t maxViewerNameLength = 64;         // UTF-16 code units
inline constexpr size_t maxLocaleLength = 35;             // UTF-16 code units
inline constexpr std::string_view defaultLocale = "en-US";

// `copy`: the widget is shown as a copy; its chat data is then not read at all.
CheckedWidgetData checkWidgetData(const WidgetData& data, bool copy);
CheckedWidgetData checkWidgetData(const JSONValue& data, bool copy);
// A non-empty text without NUL of at most 1024 UTF-8 bytes, unchanged.
std::optional<std::string> checkWidgetDataValue(const JSONValue& value);

CheckedViewer checkViewer(const WidgetViewer& viewer);
CheckedViewer checkViewer(const JSONValue& viewer);

std::optional<WidgetChatType> checkChatType(WidgetChatType type);
std::optional<WidgetChatType> checkChatType(std::string_view raw);

// The known keys whose values are "#" and six hex digits, lowered; empty for a non-object.
StringMap checkThemeParams(const JSONValue& params);

// A language tag of 1...35 UTF-16 units: 2-8 letters, then pieces of 1-8 letters or digits.
std::optional<std::string> checkLocale(const JSONValue& locale);

// None when the answer is invalid; a CheckedAnswer without result when it carries none.
std::optional<CheckedAnswer> checkRequestAnswer(const WidgetRequestAnswer& answer);
std::optional<CheckedAnswer> checkRequestAnswer(const JSONValue& answer);

}  // namespace bw::SdkPolicy
