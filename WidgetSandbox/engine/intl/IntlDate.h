// Date formatting for the Intl service: a pattern from a skeleton of the requested fields or from
// date and time styles, the hour-cycle and glue corrections, and a per-thread formatter cache.
#pragma once

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/engine/intl/IntlService.h"

namespace bw::IntlBridge {

// Formatters kept per thread; the least recently used goes first.
inline constexpr std::size_t dateFormatterCacheLimit = 64;
// Options whose key text is longer than this are formatted without caching, so the cache stays small.
inline constexpr std::size_t maxDateCacheKeyBytes = 4096;

// "timeZone" when ICU knows it, else the current zone.
std::unique_ptr<icu::TimeZone> resolveTimeZone(const JSONObject& opts);

// From this thread's cache, or built and cached. Never changed once built.
std::shared_ptr<const icu::SimpleDateFormat> makeDateFormatter(const icu::Locale& locale, const JSONObject& opts,
                                                               const std::string* method);
// Formatters in this thread's cache.
std::size_t dateFormatterCacheCount();

// Milliseconds since the epoch outside ECMAScript's time range (or not finite) format as "".
bool isFormattableTime(double ms);

// The kinds "date" and "dateMethod".
std::string formatDate(const icu::Locale& locale, const JSONObject& opts, const std::string* method, double ms);

// Pattern helpers.
std::optional<icu::DateFormat::EStyle> dateStyleValue(const JSONValue* style);
icu::UnicodeString replaceUnquotedRuns(char16_t letter, const icu::UnicodeString& pattern,
                                       const icu::UnicodeString& replacement);
std::optional<icu::UnicodeString> styleDateFormat(icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle,
                                                  const icu::Locale& locale);
std::optional<icu::UnicodeString> middleBetween(const std::optional<icu::UnicodeString>& whole,
                                                const std::optional<icu::UnicodeString>& prefix,
                                                const std::optional<icu::UnicodeString>& suffix);
icu::UnicodeString fixDateTimeSeparator(const icu::UnicodeString& pattern, const icu::Locale& locale);
// The same with a pattern generator of the locale at hand.
icu::UnicodeString fixDateTimeSeparator(const icu::UnicodeString& pattern, const icu::Locale& locale,
                                        icu::DateTimePatternGenerator* generator);

}  // namespace bw::IntlBridge
