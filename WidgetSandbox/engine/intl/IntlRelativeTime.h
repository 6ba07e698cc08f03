// Relative time for the Intl service ("in 3 days", "yesterday"), with English quarters written
// here and other languages' quarters turned into months.
#pragma once

#include <unicode/locid.h>

#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::IntlBridge {

std::string relativeTime(std::string_view unit, const icu::Locale& locale, const JSONObject& opts, double value);
std::string englishQuarterPhrase(const JSONObject& opts, double value);
// Seconds in one unit for the interval form; 1 for units it does not know.
double relativeUnitSeconds(std::string_view unit);

}  // namespace bw::IntlBridge
