// Number formatting for the Intl service: a decimal, percent or currency formatter built from the
// script's options, its sign display, the split into typed parts and the resolved options.
#pragma once

#include <unicode/locid.h>
#include <unicode/unum.h>

#include <memory>
#include <string>
#include <string_view>

#include "WidgetSandbox/engine/intl/IntlService.h"

namespace bw::IntlBridge {

struct NumberFormatCloser {
    void operator()(UNumberFormat* f) const { unum_close(f); }
};
using NumberFormatter = std::unique_ptr<UNumberFormat, NumberFormatCloser>;

// Digit ranges the script may ask for (those of ECMA-402); counts outside are clamped.
inline constexpr int maxFractionDigits = 100;
inline constexpr int maxIntegerDigits = 21;
inline constexpr int maxSignificantDigits = 21;

// Empty only when ICU cannot open a formatter at all. value serves the sign adjustment alone;
// forOptions skips it.
NumberFormatter makeNumberFormatter(const icu::Locale& locale, const JSONObject& opts, double value, bool forOptions);
void applySignDisplay(std::string_view signDisplay, UNumberFormat* formatter, double value);
Parts splitNumberParts(std::u16string_view text, UNumberFormat* formatter);

// The kinds "number", "numberParts" and "numberOptions".
std::string formatNumber(const icu::Locale& locale, const JSONObject& opts, double value);
std::string formatNumberParts(const icu::Locale& locale, const JSONObject& opts, double value);
std::string numberOptions(const icu::Locale& locale, const JSONObject& opts);

// Shortest round-trip digits, whole numbers with a trailing ".0": the text when ICU gives none.
std::string plainNumberText(double value);

}  // namespace bw::IntlBridge
