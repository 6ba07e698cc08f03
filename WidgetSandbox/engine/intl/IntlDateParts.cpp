/*
 * Splits a formatted date into typed parts and reports the options a date format resolves to.
 * Parts come from walking the pattern, not the finished text: quoted text and punctuation become
 * literals, and each run of a letter is formatted by itself and typed by that letter. The
 * formatter comes from the same cached factory as plain date formatting and is never modified;
 * only a private clone gets new patterns.
 */
#include "WidgetSandbox/engine/intl/IntlDateParts.h"

#include <unicode/utf16.h>

#include <memory>

#include "WidgetSandbox/engine/intl/IntlDate.h"

namespace bw::IntlBridge {

namespace {

using icu::UnicodeString;

// The part type of a pattern letter, or none for letters whose text counts as literal.
const char* dateFieldType(char16_t letter) {
    // Pattern letters without a case, such as Q for the quarter, still have their text formatted;
    // it is only added as a literal.
    switch (letter) {
    case u'G': return "era";
    case u'y': case u'u': case u'Y': return "year";
    case u'M': case u'L': return "month";
    case u'd': return "day";
    case u'E': case u'c': case u'e': return "weekday";
    case u'a': case u'b': case u'B': return "dayPeriod";
    case u'h': case u'H': case u'k': case u'K': return "hour";
    case u'm': return "minute";
    case u's': return "second";
    case u'S': return "fractionalSecond";
    case u'z': case u'Z': case u'v': case u'V': case u'O': case u'X': case u'x': return "timeZoneName";
    default: return nullptr;
    }
}

bool isASCIILetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

Parts splitDateParts(double ms, const icu::SimpleDateFormat& formatter) {
    UnicodeString pattern;
    formatter.toPattern(pattern);
    Parts parts;
    // One copy carries the locale's symbols, zone and calendar; each run is formatted alone with it.
    std::unique_ptr<icu::SimpleDateFormat> field;
    const int32_t length = pattern.length();
    for (int32_t i = 0; i < length;) {
        const char16_t c = pattern.charAt(i);
        // The opening quote is skipped and the text is read up to its closing quote. Inside it two
        // quotes stand for one apostrophe, so 'o''clock' gives the literal o'clock.
        if (c == u'\'') {
            UnicodeString text;
            int32_t j = i + 1;
            bool closed = false;
            while (j < length) {
                const char16_t q = pattern.charAt(j);
                if (q == u'\'') {
                    if (j + 1 < length && pattern.charAt(j + 1) == u'\'') {
                        text.append(u'\'');
                        j += 2;
                        continue;
                    }
                    // The flag tells a proper end from running off the pattern. Without a closing
                    // quote the rest of the pattern is taken as literal text.
                    closed = true;
                    break;
                }
                text.append(q);
                ++j;
            }
            // Empty quoted text comes from two quotes outside a quoted section, the pattern's way
            // to write one apostrophe.
            if (text.isEmpty()) text = u"'";
            appendLiteral(parts, utf8(text));
            i = closed ? j + 1 : length;
        } else if (isASCIILetter(c)) {
            int32_t end = i;
            while (end < length && pattern.charAt(end) == c) ++end;
            // The clone is made at the first letter run and reused for the later ones. Working on
            // it is required because applyPattern changes the object, and the formatter passed in
            // may be shared through the cache.
            if (!field) field.reset(formatter.clone());
            // The run is the unit: "yyyy-MM" is formatted as "yyyy", then the literal "-", then
            // "MM".
            field->applyPattern(UnicodeString(pattern, i, end - i));
            UnicodeString text;
            field->format(ms, text);
            if (const char* type = dateFieldType(c))
                parts.push_back({type, utf8(text)});
            else
                appendLiteral(parts, utf8(text));
            i = end;
        } else {
            UChar32 cp;
            int32_t next = i;
            // Reads a whole code point, so that a surrogate pair is not split into two invalid
            // literals.
            U16_NEXT(pattern.getBuffer(), next, length, cp);
            appendLiteral(parts, utf8(UnicodeString(cp)));
            i = next;
        }
    }
    return parts;
}

std::string formatDateParts(const icu::Locale& locale, const JSONObject& opts, const std::string* method, double ms) {
    const auto formatter = makeDateFormatter(locale, opts, method);
    // An empty JSON array is the counterpart of the empty string that plain formatting returns in
    // these cases.
    if (!formatter || !isFormattableTime(ms)) return "[]";
    return partsJSON(splitDateParts(ms, *formatter));
}

std::string dateOptions(const icu::Locale& locale, const JSONObject& opts) {
    const std::unique_ptr<icu::TimeZone> zone = resolveTimeZone(opts);
    ResolvedOptions options;
    for (size_t i = 0; i < opts.size(); ++i) {
        const JSONValue& v = opts.values()[i];
        // Only strings, numbers and booleans are copied; nulls, arrays and objects are left out.
        if (v.asString() || v.asNumber() || v.asBool()) options[opts.keys()[i]] = v;
    }
    // These assignments must follow the copy loop, since the caller may have passed the same keys
    // and the resolved values have to win.
    options["locale"] = JSONValue::string(localeTag(locale));
    // The calendar and digits the formatter really uses, which -u-ca- and -u-nu- can change.
    options["calendar"] = JSONValue::string(calendarName(locale));
    options["numberingSystem"] = JSONValue::string(numberingSystemName(locale));
    UnicodeString zoneId;
    zone->getID(zoneId);
    // This is the zone in use, so an unknown requested id is reported as the default zone's id.
    options["timeZone"] = JSONValue::string(utf8(zoneId));
    return optionsJSON(options);
}

}  // namespace bw::IntlBridge
