/*
 * Formats numbers through ICU's C interface, as text, as typed parts or as resolved options. All
 * three build a formatter from the JSON options first. Sign display is applied last and depends on
 * the value, so such a formatter suits only the number it was made for. Parts are found by
 * scanning the finished text for the symbols of the same formatter that produced it.
 */
#include "WidgetSandbox/engine/intl/IntlNumber.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/Text.h"

namespace bw::IntlBridge {

namespace {

// An empty result means failure. Callers rely on that to choose a fallback.
std::u16string formatWith(UNumberFormat* formatter, double value) {
    std::u16string out(64, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = unum_formatDouble(formatter, value, out.data(), static_cast<int32_t>(out.size()), nullptr, &status);
    // On overflow ICU still returns the full length, so a second call with that size plus a
    // terminator is enough. The status must be reset first, because ICU functions do nothing when
    // they are handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(length) + 1, u'\0');
        status = U_ZERO_ERROR;
        length = unum_formatDouble(formatter, value, out.data(), static_cast<int32_t>(out.size()), nullptr, &status);
    }
    if (U_FAILURE(status)) return {};
    // Cuts off the unused rest of the buffer. A text of exactly 64 units also arrives here, since
    // a missing terminator is a warning and not a failure.
    out.resize(static_cast<size_t>(length));
    return out;
}

// An attribute that does not fit the buffer is treated like any other failure and comes back
// empty.
std::u16string textAttribute(UNumberFormat* formatter, UNumberFormatTextAttribute attribute) {
    char16_t buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unum_getTextAttribute(formatter, attribute, buffer, 128, &status);
    if (U_FAILURE(status)) return {};
    return std::u16string(buffer, static_cast<size_t>(length));
}

// The length is passed explicitly, so the text needs no terminator. A failure is not reported to
// the caller.
void setTextAttribute(UNumberFormat* formatter, UNumberFormatTextAttribute attribute, std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    unum_setTextAttribute(formatter, attribute, text.data(), static_cast<int32_t>(text.size()), &status);
}

// Empty both when the lookup fails and when the locale has no text for the symbol, so callers must
// handle an empty result.
std::u16string symbol(UNumberFormat* formatter, UNumberFormatSymbol which) {
    char16_t buffer[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unum_getSymbol(formatter, which, buffer, 64, &status);
    if (U_FAILURE(status)) return {};
    return std::u16string(buffer, static_cast<size_t>(length));
}

// One code point with a Unicode numeric value that is a whole number (digits of every script,
// and the like).
bool isWholeNumberCharacter(std::u16string_view character) {
    if (character.empty()) return false;
    size_t i = 0;
    UChar32 c;
    U16_NEXT(character.data(), i, character.size(), c);
    // Something left after the first code point means a longer grapheme, such as a digit with a
    // combining mark, which does not count as a digit.
    if (i != character.size()) return false;
    const double v = u_getNumericValue(c);
    // A fraction character such as ½ has the value 0.5 and is refused by the floor comparison.
    return v != U_NO_NUMERIC_VALUE && v >= 0 && v == std::floor(v);
}

// Judges the text as shown, after rounding: "0.00" has no such digit even if the number behind it
// was 0.001. Digits of other scripts count through their digit value.
bool hasNonZeroDigit(std::u16string_view text) {
    for (size_t i = 0; i < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER && u_charDigitValue(c) != 0) return true;
    }
    return false;
}

}  // namespace

// The value matters only for the sign display, and forOptions skips that step. An empty result
// means ICU could not open the formatter; options it refuses later do not end the build.
NumberFormatter makeNumberFormatter(const icu::Locale& locale, const JSONObject& opts, double value, bool forOptions) {
    const std::string* style = stringOption(opts, "style");
    const bool currency = style && *style == "currency";
    UNumberFormatStyle numberStyle = UNUM_DECIMAL;
    if (currency) {
        numberStyle = UNUM_CURRENCY;
        // The display is chosen before the formatter opens, so the digit settings below survive it.
        if (const std::string* display = stringOption(opts, "currencyDisplay")) {
            if (*display == "code") numberStyle = UNUM_CURRENCY_ISO;
            if (*display == "name") numberStyle = UNUM_CURRENCY_PLURAL;
        }
    } else if (style && *style == "percent") {
        numberStyle = UNUM_PERCENT;
    }
    UErrorCode status = U_ZERO_ERROR;
    NumberFormatter formatter(unum_open(numberStyle, nullptr, 0, locale.getName(), nullptr, &status));
    if (U_FAILURE(status)) return {};
    UNumberFormat* f = formatter.get();
    // Ties round away from zero, so 2.5 without fraction digits shows 3, where ICU's default of
    // half-even would show 2.
    unum_setAttribute(f, UNUM_ROUNDING_MODE, UNUM_ROUND_HALFUP);
    if (currency) {
        if (const std::string* code = stringOption(opts, "currency")) {
            // ICU takes only three-letter codes; another text keeps the locale's currency.
            const icu::UnicodeString text = icu::UnicodeString::fromUTF8(*code);
            status = U_ZERO_ERROR;
            unum_setTextAttribute(f, UNUM_CURRENCY_CODE, text.getBuffer(), text.length(), &status);
        }
    }
    // The minimum is set before the maximum. ICU keeps the two consistent by moving the other
    // bound, so in a conflict the maximum, set last, wins.
    if (auto n = digitsOption(opts, "minimumFractionDigits", 0, maxFractionDigits))
        unum_setAttribute(f, UNUM_MIN_FRACTION_DIGITS, *n);
    if (auto n = digitsOption(opts, "maximumFractionDigits", 0, maxFractionDigits))
        unum_setAttribute(f, UNUM_MAX_FRACTION_DIGITS, *n);
    // Without a boolean the locale's own grouping stays in force.
    if (auto grouping = boolOption(opts, "useGrouping")) unum_setAttribute(f, UNUM_GROUPING_USED, *grouping ? 1 : 0);
    if (auto n = digitsOption(opts, "minimumIntegerDigits", 1, maxIntegerDigits))
        unum_setAttribute(f, UNUM_MIN_INTEGER_DIGITS, *n);
    // The presence of either option switches the formatter to significant digits, even when
    // digitsOption gives no value for it.
    if (opts.value("minimumSignificantDigits") || opts.value("maximumSignificantDigits")) {
        unum_setAttribute(f, UNUM_SIGNIFICANT_DIGITS_USED, 1);
        if (auto n = digitsOption(opts, "minimumSignificantDigits", 1, maxSignificantDigits))
            unum_setAttribute(f, UNUM_MIN_SIGNIFICANT_DIGITS, *n);
        // The maximum is always set, also when only a minimum was given; otherwise ICU's default
        // maximum would decide how far the number is rounded.
        unum_setAttribute(f, UNUM_MAX_SIGNIFICANT_DIGITS,
                          digitsOption(opts, "maximumSignificantDigits", 1, maxSignificantDigits)
                              .value_or(maxSignificantDigits));
    }
    // This has to come after the digit settings, because it formats the value to see whether any
    // nonzero digit remains.
    if (!forOptions) {
        const std::string* signDisplay = stringOption(opts, "signDisplay");
        if (signDisplay && *signDisplay != "auto") applySignDisplay(*signDisplay, f, value);
    }
    return formatter;
}

void applySignDisplay(std::string_view signDisplay, UNumberFormat* formatter, double value) {
    // The absolute value is formatted before any prefix changes, and the result tells whether the
    // number is shown as zero.
    const bool shownNonZero = hasNonZeroDigit(formatWith(formatter, std::fabs(value)));
    // Plus zero counts as positive and minus zero does not; NaN fails both comparisons and so gets
    // no plus sign.
    const bool positive = value > 0 || (value == 0 && !std::signbit(value));
    // Both affixes are read before either helper changes the formatter, so the helpers build on
    // the original texts.
    const std::u16string positivePrefix = textAttribute(formatter, UNUM_POSITIVE_PREFIX);
    const std::u16string positiveSuffix = textAttribute(formatter, UNUM_POSITIVE_SUFFIX);
    auto showPlus = [&] {
        std::u16string plus = symbol(formatter, UNUM_PLUS_SIGN_SYMBOL);
        if (plus.empty()) plus.push_back(u'+');  // gcc 12 warns falsely (-Wrestrict) on assigning a literal
        // The plus goes in front of the existing prefix, so a prefix of "$" becomes "+$".
        setTextAttribute(formatter, UNUM_POSITIVE_PREFIX, plus + positivePrefix);
    };
    auto hideMinus = [&] {
        // The negative affixes become copies of the positive ones, so a negative number is shown
        // like its absolute value while a currency sign in the prefix is kept.
        setTextAttribute(formatter, UNUM_NEGATIVE_PREFIX, positivePrefix);
        setTextAttribute(formatter, UNUM_NEGATIVE_SUFFIX, positiveSuffix);
    };
    if (signDisplay == "always") {
        if (positive) showPlus();
    } else if (signDisplay == "exceptZero") {
        if (positive && shownNonZero) showPlus();
        // A small negative number that rounds to zero loses its minus here: -0.001 with two
        // fraction digits shows "0.00". A number shown as nonzero keeps it.
        if (!shownNonZero) hideMinus();
    } else if (signDisplay == "never") {
        hideMinus();
    } else if (signDisplay == "negative") {
        if (!shownNonZero) hideMinus();
    }
}

// Expects the text to come from this formatter, whose symbols it looks for. With "$" as the
// currency symbol, "$1,234.50" splits into currency $, integer 1, group, integer 234, decimal and
// fraction 50.
Parts splitNumberParts(std::u16string_view text, UNumberFormat* formatter) {
    struct Symbol {
        std::u16string text;
        const char* type;
    };
    std::vector<Symbol> symbols = {
        {symbol(formatter, UNUM_CURRENCY_SYMBOL), "currency"},
        {symbol(formatter, UNUM_INTL_CURRENCY_SYMBOL), "currency"},
        {symbol(formatter, UNUM_PERCENT_SYMBOL), "percentSign"},
        {symbol(formatter, UNUM_MINUS_SIGN_SYMBOL), "minusSign"},
        {symbol(formatter, UNUM_PLUS_SIGN_SYMBOL), "plusSign"},
        {symbol(formatter, UNUM_EXPONENTIAL_SYMBOL), "exponentSeparator"},
        {symbol(formatter, UNUM_NAN_SYMBOL), "nan"},
        {u"\u221E", "infinity"},
    };
    // An empty text would match at every position without moving forward, and the main loop would
    // never end.
    std::erase_if(symbols, [](const Symbol& s) { return s.text.empty(); });
    auto characters = [](const std::u16string& s) { return u_countChar32(s.data(), static_cast<int32_t>(s.size())); };
    // Longer symbols are tried first, so that one beginning with a shorter one is not cut short.
    // Length is counted in code points, and ties keep the order of the list above.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [&](const Symbol& a, const Symbol& b) { return characters(a.text) > characters(b.text); });
    const std::u16string decimal = symbol(formatter, UNUM_DECIMAL_SEPARATOR_SYMBOL);
    const std::u16string grouping = symbol(formatter, UNUM_GROUPING_SEPARATOR_SYMBOL);

    // Offsets where graphemes start, with the end of the text as the last entry. Grapheme n spans
    // bounds[n] to bounds[n + 1], so the last index in use is size() - 2.
    const std::vector<size_t> bounds = graphemeBoundaries(text);
    // Index of the grapheme that starts at the offset, or none when no grapheme starts there.
    auto graphemeAt = [&](size_t offset) -> std::optional<size_t> {
        const auto it = std::lower_bound(bounds.begin(), bounds.end(), offset);
        // The closing entry is refused too, because no character starts at the end of the text.
        if (it == bounds.end() || *it != offset || it + 1 == bounds.end()) return std::nullopt;
        return static_cast<size_t>(it - bounds.begin());
    };
    auto character = [&](size_t index) { return text.substr(bounds[index], bounds[index + 1] - bounds[index]); };
    auto digitAt = [&](size_t offset) {
        const auto index = graphemeAt(offset);
        return index && isWholeNumberCharacter(character(*index));
    };
    // The first grapheme at or after the offset.
    auto indexFrom = [&](size_t offset) {
        return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), offset) - bounds.begin());
    };

    Parts parts;
    // Digits are collected here and become a part only when something else follows or the text
    // ends; inFraction decides their type at that moment.
    std::u16string digits;
    bool inFraction = false;
    bool afterDecimal = false;
    auto flushDigits = [&] {
        if (digits.empty()) return;
        appendPart(parts, inFraction ? "fraction" : "integer", fromUTF16(digits));
        digits.clear();
    };
    size_t i = 0;
    // An empty text has no second boundary, so the loop is skipped and no parts result.
    while (i + 1 < bounds.size()) {
        const std::u16string_view ch = character(i);
        const std::u16string_view rest = text.substr(bounds[i]);
        if (isWholeNumberCharacter(ch)) {
            digits += ch;
            ++i;
            continue;
        }
        // Separators count only right after digits and before the decimal separator has been seen.
        // Elsewhere the same character is handled as a symbol or a literal.
        if (!afterDecimal && !digits.empty()) {
            // A digit must follow, so a full stop or comma that ends the number is not taken for a
            // separator.
            if (!decimal.empty() && rest.starts_with(decimal) && digitAt(bounds[i] + decimal.size())) {
                // The integer digits must be flushed before inFraction changes, or they would be
                // typed as fraction.
                flushDigits();
                appendPart(parts, "decimal", fromUTF16(decimal));
                inFraction = true;
                afterDecimal = true;
                i = indexFrom(bounds[i] + decimal.size());
                continue;
            }
            if (!grouping.empty() && rest.starts_with(grouping) && digitAt(bounds[i] + grouping.size())) {
                flushDigits();
                appendPart(parts, "group", fromUTF16(grouping));
                afterDecimal = false;
                i = indexFrom(bounds[i] + grouping.size());
                continue;
            }
        }
        // Digits gathered so far come before this character, so they are written out before its
        // own part.
        flushDigits();
        // A symbol must cover whole characters.
        const auto match = std::find_if(symbols.begin(), symbols.end(), [&](const Symbol& s) {
            // The end of the text is also a boundary, so a symbol may be the last thing in it.
            return rest.starts_with(s.text) &&
                   std::binary_search(bounds.begin(), bounds.end(), bounds[i] + s.text.size());
        });
        if (match != symbols.end()) {
            appendPart(parts, match->type, fromUTF16(match->text));
            i = indexFrom(bounds[i] + match->text.size());
            continue;
        }
        // One grapheme at a time, for example the space between a number and its percent sign.
        appendLiteral(parts, fromUTF16(ch));
        ++i;
    }
    // Writes the digits that end the text, since nothing after them triggered a flush.
    flushDigits();
    return parts;
}

// A fallback that does not depend on ICU or the locale. It uses the shortest digits that read back
// as the same double.
std::string plainNumberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[40];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // A whole number gets ".0", so 5 becomes "5.0"; 2.5 and exponent forms such as "1e+21" stay as
    // they are.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string formatNumber(const icu::Locale& locale, const JSONObject& opts, double value) {
    const NumberFormatter formatter = makeNumberFormatter(locale, opts, value, false);
    const std::u16string text = formatter ? formatWith(formatter.get(), value) : std::u16string();
    // Empty text covers both a formatter that could not be made and a failed format call, so the
    // caller still gets the number in plain form.
    return text.empty() ? plainNumberText(value) : fromUTF16(text);
}

std::string formatNumberParts(const icu::Locale& locale, const JSONObject& opts, double value) {
    const NumberFormatter formatter = makeNumberFormatter(locale, opts, value, false);
    if (!formatter) return "[]";
    // The formatter is passed along with its text because the split reads the separators and signs
    // from it.
    return partsJSON(splitNumberParts(formatWith(formatter.get(), value), formatter.get()));
}

std::string numberOptions(const icu::Locale& locale, const JSONObject& opts) {
    // With forOptions set the value 0 has no effect, and the formatter keeps its normal affixes.
    const NumberFormatter formatter = makeNumberFormatter(locale, opts, 0, true);
    if (!formatter) return "{}";
    UNumberFormat* f = formatter.get();
    ResolvedOptions options;
    options["locale"] = JSONValue::string(localeTag(locale));
    // What the formatter really uses: a -u-nu- keyword or the locale's own default can differ from latn.
    options["numberingSystem"] = JSONValue::string(numberingSystemName(locale));
    const std::string* style = stringOption(opts, "style");
    options["style"] = JSONValue::string(style ? *style : "decimal");
    // The digit counts are read back from the formatter, so they include the defaults of locale,
    // style and currency where the caller gave none.
    options["minimumIntegerDigits"] = JSONValue::number(unum_getAttribute(f, UNUM_MIN_INTEGER_DIGITS));
    options["minimumFractionDigits"] = JSONValue::number(unum_getAttribute(f, UNUM_MIN_FRACTION_DIGITS));
    options["maximumFractionDigits"] = JSONValue::number(unum_getAttribute(f, UNUM_MAX_FRACTION_DIGITS));
    // Grouping is reported in two forms only: the string "auto" when it is on and the boolean
    // false when it is off.
    options["useGrouping"] =
        unum_getAttribute(f, UNUM_GROUPING_USED) ? JSONValue::string("auto") : JSONValue::boolean(false);
    const std::string* signDisplay = stringOption(opts, "signDisplay");
    options["signDisplay"] = JSONValue::string(signDisplay ? *signDisplay : "auto");
    if (const std::string* currency = stringOption(opts, "currency")) {
        std::string upper;
        // The root locale keeps the upper-casing free of language rules; under Turkish rules an i
        // would become a dotted capital and spoil the code. "usd" is reported as "USD".
        icu::UnicodeString::fromUTF8(*currency).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
        options["currency"] = JSONValue::string(std::move(upper));
    }
    return optionsJSON(options);
}

}  // namespace bw::IntlBridge
