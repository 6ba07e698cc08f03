// The host side of the sandbox's Intl objects: one JSON request text in, one answer text out,
// on ICU. Requests come from widget scripts, so every size and count they carry is capped here.
#pragma once

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::IntlBridge {

// Never fails: a request that cannot be answered gives the empty text.
std::string intlCall(std::string_view request);

// Caps on what a script may ask for. They bound host memory, which the engine's limit does not see.
inline constexpr std::size_t maxRequestBytes = 1 << 20;  // larger requests answer ""
inline constexpr std::size_t maxLocaleTagBytes = 256;    // longer tags mean the current locale
inline constexpr std::size_t maxListItems = 10000;       // longer lists answer ""
inline constexpr std::size_t maxTimeZoneIdBytes = 128;   // longer ids mean the current zone

struct Part {
    std::string type;
    std::string value;
    bool operator==(const Part&) const = default;
};
using Parts = std::vector<Part>;

// Literals and currency runs merge with a previous part of the same type.
void appendPart(Parts& parts, std::string_view type, std::string_view value);
// Adds nothing for an empty text; merges into a previous literal.
void appendLiteral(Parts& parts, std::string_view text);
// [{"type":..,"value":..},...]
std::string partsJSON(const Parts& parts);

// Resolved options, written with their keys sorted.
using ResolvedOptions = std::map<std::string, JSONValue>;
std::string optionsJSON(const ResolvedOptions& options);

// The "locale" member: a string, or the first string of an array; anything else, an empty array,
// a tag over the cap or one ICU cannot hold gives the process's default locale. Unicode extension
// keywords (-u-nu-, -u-ca-, -u-hc-) are kept.
icu::Locale resolveLocale(const JSONValue* locale);
// BCP 47 form; "und" for the root locale.
std::string localeTag(const icu::Locale& locale);
// What formatters made for the locale really use (a -u-nu- or -u-ca- keyword, or the locale's own
// default), as BCP 47 type names: "latn", "arab", "gregory", "buddhist".
std::string numberingSystemName(const icu::Locale& locale);
std::string calendarName(const icu::Locale& locale);
// The tag without its -u- extension; for platforms whose locales cannot hold keywords.
std::string stripUnicodeExtension(std::string_view tag);

std::string utf8(const icu::UnicodeString& text);

// Option readers (also for the request's own members): the member when it has that JSON type, else none.
const std::string* stringOption(const JSONObject& opts, std::string_view key);
std::optional<double> numberOption(const JSONObject& opts, std::string_view key);
std::optional<bool> boolOption(const JSONObject& opts, std::string_view key);
// A digit count truncated toward zero after clamping to [low, high]; none for a non-number or NaN.
std::optional<int> digitsOption(const JSONObject& opts, std::string_view key, int low, int high);

// The formatted number's "value" reading: numbers, booleans as 1 and 0, anything else 0.
double numberValue(const JSONValue* value);

}  // namespace bw::IntlBridge
