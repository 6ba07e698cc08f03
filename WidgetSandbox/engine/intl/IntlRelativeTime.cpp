/*
 * Turns a unit and a signed amount into a phrase such as "in 3 days". relativeTime diverts
 * quarters first, to englishQuarterPhrase or back to itself as months, then opens an ICU formatter
 * from the options and tries the amount in the unit as given. A fractional, huge or unknown-unit
 * amount becomes seconds, which intervalText states in the largest unit that fits. Both routes end
 * in format and share one unit table, for lookup by name and for conversion.
 */
#include "WidgetSandbox/engine/intl/IntlRelativeTime.h"

#include <unicode/reldatefmt.h>
#include <unicode/unum.h>

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "WidgetSandbox/engine/intl/IntlNumber.h"
#include "WidgetSandbox/engine/intl/IntlService.h"
#include "WidgetSandbox/engine/intl/PluralRules.h"

namespace bw::IntlBridge {

namespace {

// Lengths are nominal: a year is 365 days and a month 30, so 12 months (360 days) do not fill a
// year in the interval form.
struct UnitInfo {
    std::string_view name;
    URelativeDateTimeUnit unit;
    double seconds;
};

// Largest first: the interval form takes the first unit that fits.
constexpr std::array<UnitInfo, 7> units = {{
    {"year", UDAT_REL_UNIT_YEAR, 31536000},
    {"month", UDAT_REL_UNIT_MONTH, 2592000},
    {"week", UDAT_REL_UNIT_WEEK, 604800},
    {"day", UDAT_REL_UNIT_DAY, 86400},
    {"hour", UDAT_REL_UNIT_HOUR, 3600},
    {"minute", UDAT_REL_UNIT_MINUTE, 60},
    {"second", UDAT_REL_UNIT_SECOND, 1},
}};

// Matches singular names exactly, so relativeTime strips the plural "s" first; none sends the
// amount to the interval form.
std::optional<URelativeDateTimeUnit> componentUnit(std::string_view unit) {
    for (const UnitInfo& info : units)
        if (info.name == unit) return info.unit;
    return std::nullopt;
}

bool isWhole(double value) { return value == std::round(value); }

std::string format(const icu::RelativeDateTimeFormatter& formatter, bool named, double amount,
                   URelativeDateTimeUnit unit) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    // The named form may answer with a word such as "tomorrow"; the numeric form keeps the count.
    if (named)
        formatter.format(amount, unit, out, status);
    else
        formatter.formatNumeric(amount, unit, out, status);
    if (U_FAILURE(status)) return {};
    std::string text;
    out.toUTF8String(text);
    return text;
}

// A span of seconds in the largest unit it fills at least once, the count truncated toward zero.
std::string intervalText(const icu::RelativeDateTimeFormatter& formatter, bool named, double seconds) {
    for (const UnitInfo& info : units) {
        // 1.5 days is 129600 seconds: too short for a week, it fills a day and counts as 1. The
        // test for seconds catches spans under one second, and NaN, which fails the comparison.
        if (std::fabs(seconds) >= info.seconds || info.unit == UDAT_REL_UNIT_SECOND)
            return format(formatter, named, std::trunc(seconds / info.seconds), info.unit);
    }
    return {};
}

}  // namespace

double relativeUnitSeconds(std::string_view unit) {
    for (const UnitInfo& info : units)
        if (info.name == unit) return info.seconds;
    return 1;
}

std::string relativeTime(std::string_view unit, const icu::Locale& locale, const JSONObject& opts, double value) {
    if (unit == "quarter" || unit == "quarters") {
        if (reducePluralLocale(locale.getBaseName()) == "en") return englishQuarterPhrase(opts, value);
        // Two quarters become 6 months; the call recurses once, as "month" is no quarter.
        return relativeTime("month", locale, opts, value * 3);
    }
    const std::string* numeric = stringOption(opts, "numeric");
    const bool named = numeric && *numeric == "auto";
    const std::string* style = stringOption(opts, "style");
    const UDateRelativeDateTimeFormatterStyle width = style && *style == "short"    ? UDAT_STYLE_SHORT
                                                      : style && *style == "narrow" ? UDAT_STYLE_NARROW
                                                                                    : UDAT_STYLE_LONG;
    UErrorCode status = U_ZERO_ERROR;
    const icu::RelativeDateTimeFormatter formatter(locale, nullptr, width, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    if (unit.ends_with('s')) unit.remove_suffix(1);
    // The bound keeps the integer cast below in range and shuts out infinity, which isWhole
    // accepts.
    if (isWhole(value) && std::fabs(value) < 1e9) {
        if (const auto component = componentUnit(unit)) {
            // Date components are integers: -0 counts as 0.
            const double whole = static_cast<double>(static_cast<int64_t>(value));
            std::string text = format(formatter, named, whole, *component);
            if (!text.empty()) return text;
        }
    }
    return intervalText(formatter, named, relativeUnitSeconds(unit) * value);
}

std::string englishQuarterPhrase(const JSONObject& opts, double value) {
    const std::string* styleOption = stringOption(opts, "style");
    const std::string style = styleOption ? *styleOption : "long";
    const std::string* numeric = stringOption(opts, "numeric");
    // Only -1, 0 and 1 have words; 2 goes on to the counted form.
    if (numeric && *numeric == "auto" && isWhole(value) && std::fabs(value) <= 1) {
        const char* word = style == "long" ? "quarter" : "qtr.";
        const char* lead = value < 0 ? "last " : value > 0 ? "next " : "this ";
        return std::string(lead) + word;
    }
    std::string amount;
    UErrorCode status = U_ZERO_ERROR;
    UNumberFormat* formatter = unum_open(UNUM_DECIMAL, nullptr, 0, "en_US", nullptr, &status);
    if (U_SUCCESS(status)) {
        unum_setAttribute(formatter, UNUM_MAX_FRACTION_DIGITS, 3);
        char16_t buffer[512];
        const int32_t length = unum_formatDouble(formatter, std::fabs(value), buffer, 512, nullptr, &status);
        if (U_SUCCESS(status)) icu::UnicodeString(buffer, length).toUTF8String(amount);
    }
    unum_close(formatter);
    if (amount.empty()) amount = plainNumberText(std::fabs(value));
    // Compared after rounding to three places, so 1.0001 prints as "1" and takes the singular.
    const bool one = amount == "1";
    std::string text;
    if (style == "narrow")
        text = amount + "q";
    else if (style == "short")
        text = amount + (one ? " qtr." : " qtrs.");
    else
        text = amount + (one ? " quarter" : " quarters");
    // The amount was formatted without its sign, so direction is added here; -0 reads "0 quarters
    // ago".
    if (value < 0 || (value == 0 && std::signbit(value))) return text + " ago";
    return "in " + text;
}

}  // namespace bw::IntlBridge
