// The typed parts of a formatted date and the resolved options of a date format.
#pragma once

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <string>

#include "WidgetSandbox/engine/intl/IntlService.h"

namespace bw::IntlBridge {

// Walks the formatter's pattern; each letter run is formatted alone with the same locale, zone
// and calendar.
Parts splitDateParts(double ms, const icu::SimpleDateFormat& formatter);

// The kinds "dateParts" and "dateOptions".
std::string formatDateParts(const icu::Locale& locale, const JSONObject& opts, const std::string* method, double ms);
std::string dateOptions(const icu::Locale& locale, const JSONObject& opts);

}  // namespace bw::IntlBridge
