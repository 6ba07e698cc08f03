/*
 * Answers one JSON request text with one answer text. intlCall parses the request, resolves its
 * locale, options and value once, and passes them by kind to the number, date, relative-time and
 * plural code or to the collation, list and case helpers here. A request it cannot read or a kind
 * it does not know gives the empty text. The remaining functions are support for those formatters:
 * typed option readers that treat a member of the wrong JSON type as absent, locale and tag
 * conversions, and writers that build the JSON for parts and resolved options.
 */
#include "WidgetSandbox/engine/intl/IntlService.h"

#include <unicode/calendar.h>
#include <unicode/coll.h>
#include <unicode/listformatter.h>
#include <unicode/numsys.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "WidgetSandbox/engine/intl/IntlDate.h"
#include "WidgetSandbox/engine/intl/IntlDateParts.h"
#include "WidgetSandbox/engine/intl/IntlNumber.h"
#include "WidgetSandbox/engine/intl/IntlRelativeTime.h"
#include "WidgetSandbox/engine/intl/PluralRules.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "platform/Text.h"

namespace bw::IntlBridge {

namespace {

// Answers "-1", "0" or "1" as text, so a failure, which gives the empty text, stays distinct from
// equality.
std::string compareTexts(const icu::Locale& locale, const JSONObject& opts, std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) return {};
    const std::string* sensitivity = stringOption(opts, "sensitivity");
    if (sensitivity && *sensitivity == "base") {
        collator->setStrength(icu::Collator::PRIMARY);
    } else if (sensitivity && *sensitivity == "accent") {
        collator->setStrength(icu::Collator::SECONDARY);
    } else if (sensitivity && *sensitivity == "case") {
        // Accents ignored, case still counts.
        collator->setStrength(icu::Collator::PRIMARY);
        collator->setAttribute(UCOL_CASE_LEVEL, UCOL_ON, status);
    } else {
        // A missing or unknown sensitivity lands here, where both accents and case count.
        collator->setStrength(icu::Collator::TERTIARY);
    }
    // Digit runs compare by their value, putting "item 2" before "item 10". The status check below
    // covers this call and the case-level one above.
    if (boolOption(opts, "numeric").value_or(false)) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) return {};
    const UCollationResult result = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                          icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
                                                          status);
    if (U_FAILURE(status)) return {};
    return result == UCOL_LESS ? "-1" : result == UCOL_GREATER ? "1" : "0";
}

// The locale matters: Turkish uppercases "i" to a dotted capital. A null value, as when the
// request's member is no string, gives the empty text.
std::string changeCase(const icu::Locale& locale, const std::string* value, bool upper) {
    if (!value) return {};
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(*value);
    return utf8(upper ? text.toUpper(locale) : text.toLower(locale));
}

// The default description of a list item that is no string.
std::string itemText(const JSONValue& item) {
    // Strings are taken as they are, since JSON text would put quotes around them.
    if (const std::string* s = item.asString()) return *s;
    if (const double* d = item.asNumber()) return std::isfinite(*d) ? CanvasWords::numberText(*d) : plainNumberText(*d);
    if (const bool* b = item.asBool()) return *b ? "true" : "false";
    return item.jsonText();  // null, arrays and objects
}

std::string formatList(const icu::Locale& locale, const JSONObject& opts, const JSONValue* value) {
    std::vector<icu::UnicodeString> items;
    // A missing value or one that is no array leaves the list empty and still goes through the
    // formatter.
    if (const JSONValue::Array* array = value ? value->asArray() : nullptr) {
        if (array->size() > maxListItems) return {};
        items.reserve(array->size());
        for (const JSONValue& item : *array) items.push_back(icu::UnicodeString::fromUTF8(itemText(item)));
    }
    const std::string* type = stringOption(opts, "type");
    const std::string* style = stringOption(opts, "style");
    const UListFormatterType listType = type && *type == "disjunction" ? ULISTFMT_TYPE_OR : ULISTFMT_TYPE_AND;
    UListFormatterWidth width = ULISTFMT_WIDTH_WIDE;
    // The unit type is tested before the short style, so type "unit" with style "short" comes out
    // narrow. Its list type stays the "and" one chosen above.
    if ((style && *style == "narrow") || (type && *type == "unit"))
        width = ULISTFMT_WIDTH_NARROW;
    else if (style && *style == "short")
        width = ULISTFMT_WIDTH_SHORT;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(icu::ListFormatter::createInstance(locale, listType, width, status));
    if (U_FAILURE(status) || !formatter) return {};
    icu::UnicodeString out;
    formatter->format(items.data(), static_cast<int32_t>(items.size()), out, status);
    if (U_FAILURE(status)) return {};
    return utf8(out);
}

}  // namespace

std::string intlCall(std::string_view request) {
    // Checked before parsing, so an oversized text never costs the memory of a parsed tree.
    if (request.size() > maxRequestBytes) return {};
    const std::optional<JSONValue> parsed = JSONValue::parse(request);
    // req points into parsed, and kind views a string reached through it, so parsed has to live
    // until the answer is built.
    const JSONObject* req = parsed ? parsed->asObject() : nullptr;
    if (!req) return {};
    const std::string* kindText = stringOption(*req, "kind");
    if (!kindText) return {};
    const std::string_view kind = *kindText;

    const icu::Locale locale = resolveLocale(req->value("locale"));
    // Gives opts something to refer to when the request has no options or they are no object;
    // being static, it outlives the reference.
    static const JSONObject noOptions;
    const JSONValue* optsValue = req->value("opts");
    const JSONObject& opts = optsValue && optsValue->asObject() ? *optsValue->asObject() : noOptions;
    // Read ahead for the numeric kinds. The list and case kinds fetch the raw member again,
    // because a string or an array becomes 0 here.
    const double value = numberValue(req->value("value"));
    const std::string* method = stringOption(*req, "method");

    if (kind == "number") return formatNumber(locale, opts, value);
    if (kind == "numberParts") return formatNumberParts(locale, opts, value);
    if (kind == "numberOptions") return numberOptions(locale, opts);
    if (kind == "date" || kind == "dateMethod") return formatDate(locale, opts, method, value);
    if (kind == "dateParts") return formatDateParts(locale, opts, method, value);
    if (kind == "dateOptions") return dateOptions(locale, opts);
    if (kind == "relative") {
        const std::string* unit = stringOption(*req, "unit");
        return relativeTime(unit ? std::string_view(*unit) : "second", locale, opts, value);
    }
    // The base name leaves out keywords, so an extension such as -u-nu- has no part in choosing
    // the plural rule.
    if (kind == "plural") return pluralCategory(locale.getBaseName(), opts, value);
    if (kind == "list") return formatList(locale, opts, req->value("value"));
    if (kind == "compare") {
        const std::string* a = stringOption(*req, "a");
        const std::string* b = stringOption(*req, "b");
        // A missing or non-string side compares as an empty text instead of failing the request.
        return compareTexts(locale, opts, a ? *a : std::string_view(), b ? *b : std::string_view());
    }
    if (kind == "upper" || kind == "lower") {
        const JSONValue* v = req->value("value");
        return changeCase(locale, v ? v->asString() : nullptr, kind == "upper");
    }
    return {};
}

// Types other than these two stay separate even when adjacent. An empty value still adds a part
// here, unlike in appendLiteral.
void appendPart(Parts& parts, std::string_view type, std::string_view value) {
    if (!parts.empty() && parts.back().type == type && (type == "literal" || type == "currency")) {
        parts.back().value += value;
        return;
    }
    parts.push_back({std::string(type), std::string(value)});
}

void appendLiteral(Parts& parts, std::string_view text) {
    if (text.empty()) return;
    if (!parts.empty() && parts.back().type == "literal") {
        parts.back().value += text;
        return;
    }
    parts.push_back({"literal", std::string(text)});
}

std::string partsJSON(const Parts& parts) {
    std::string out = "[";
    for (const Part& part : parts) {
        // A length above 1 means that something follows the opening bracket, so the first entry
        // gets no comma.
        if (out.size() > 1) out += ',';
        out += "{\"type\":";
        JSONValue::appendQuoted(part.type, out);
        out += ",\"value\":";
        JSONValue::appendQuoted(part.value, out);
        out += '}';
    }
    out += ']';
    return out;
}

std::string optionsJSON(const ResolvedOptions& options) {
    std::string out = "{";
    for (const auto& [key, value] : options) {
        if (out.size() > 1) out += ',';
        JSONValue::appendQuoted(key, out);
        out += ':';
        value.write(out);
    }
    out += '}';
    return out;
}

icu::Locale resolveLocale(const JSONValue* locale) {
    const std::string* tag = nullptr;
    if (locale) {
        if (locale->asString()) {
            tag = locale->asString();
        } else if (const JSONValue::Array* tags = locale->asArray(); tags && !tags->empty()) {
            // Looks at the front element alone: [5, "de"] leaves the tag null and gives the
            // default locale.
            tag = tags->front().asString();
        }
    }
    // A tag with an embedded NUL is refused because c_str() below would end at it and quietly name
    // a shorter locale.
    if (!tag || tag->size() > maxLocaleTagBytes || tag->find('\0') != std::string::npos)
        return icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale fromTag = icu::Locale::forLanguageTag(*tag, status);
    if (U_SUCCESS(status) && !fromTag.isBogus()) return fromTag;
    // Not BCP 47 (en_US, de@calendar=...): ICU's own identifier syntax accepts any text.
    icu::Locale fromIdentifier(tag->c_str());
    if (!fromIdentifier.isBogus()) return fromIdentifier;
    return icu::Locale::getDefault();
}

std::string localeTag(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = locale.toLanguageTag<std::string>(status);
    if (U_SUCCESS(status) && !tag.empty()) return tag;
    // When ICU gives no tag, its own name serves with hyphens put in: "en_US" becomes "en-US".
    tag = locale.getName();
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::string numberingSystemName(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberingSystem> system(icu::NumberingSystem::createInstance(locale, status));
    if (U_FAILURE(status) || !system) return "latn";
    return system->getName();
}

std::string calendarName(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, status));
    if (U_FAILURE(status) || !calendar) return "gregory";
    // ICU's own calendar names differ from the BCP 47 ones, "gregorian" against "gregory"; a name
    // with no counterpart is returned unchanged.
    const char* type = uloc_toUnicodeLocaleType("ca", calendar->getType());
    return type ? type : calendar->getType();
}

// Walks the hyphen-separated pieces. In "ar-EG-u-nu-latn-x-foo" the "u" starts dropping and the
// next single-character piece, "x", ends it, which leaves "ar-EG-x-foo".
std::string stripUnicodeExtension(std::string_view tag) {
    std::string out;
    bool dropping = false;
    bool first = true;
    size_t start = 0;
    while (true) {
        const size_t end = tag.find('-', start);
        const std::string_view piece = tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool singleton = piece.size() == 1;
        if (singleton && (piece[0] == 'u' || piece[0] == 'U'))
            dropping = true;
        else if (singleton)
            dropping = false;
        if (!dropping) {
            if (!first) out += '-';
            out += piece;
            first = false;
        }
        // Tested after the piece is handled, so the last piece, or a tag without hyphens, is not
        // lost.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string utf8(const icu::UnicodeString& text) {
    return fromUTF16(std::u16string_view(text.getBuffer(), static_cast<size_t>(text.length())));
}

const std::string* stringOption(const JSONObject& opts, std::string_view key) {
    const JSONValue* v = opts.value(key);
    return v ? v->asString() : nullptr;
}

std::optional<double> numberOption(const JSONObject& opts, std::string_view key) {
    const JSONValue* v = opts.value(key);
    if (!v || !v->asNumber()) return std::nullopt;
    return *v->asNumber();
}

std::optional<bool> boolOption(const JSONObject& opts, std::string_view key) {
    const JSONValue* v = opts.value(key);
    if (!v || !v->asBool()) return std::nullopt;
    return *v->asBool();
}

// With the range 0 to 100, 2.9 gives 2, -5 gives 0 and infinity gives 100. NaN is turned away
// first because clamping would not remove it.
std::optional<int> digitsOption(const JSONObject& opts, std::string_view key, int low, int high) {
    const std::optional<double> n = numberOption(opts, key);
    if (!n || std::isnan(*n)) return std::nullopt;
    // Clamped while still a double: 1e300 must not reach an integer conversion.
    return static_cast<int>(std::trunc(std::clamp(*n, static_cast<double>(low), static_cast<double>(high))));
}

// Strings are not parsed: "12" reads as 0.
double numberValue(const JSONValue* value) {
    if (!value) return 0;
    if (const double* d = value->asNumber()) return *d;
    if (const bool* b = value->asBool()) return *b ? 1 : 0;
    return 0;
}

}  // namespace bw::IntlBridge
