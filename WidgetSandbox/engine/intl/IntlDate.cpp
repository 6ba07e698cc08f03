/*
 * Builds and runs ICU date formatters from JSON options. A request resolves its zone, forms a
 * cache key and, on a miss, turns the options into a pattern: a skeleton of fields goes through a
 * pattern generator, and date and time styles are used when no field gives a skeleton. The pattern
 * then passes through the glue correction and the hour rewrite before a SimpleDateFormat is made
 * from it. Finished formatters are const and shared through a thread-local cache, so code that
 * wants another pattern must work on a clone.
 */
#include "WidgetSandbox/engine/intl/IntlDate.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <unordered_map>
#include <utility>

namespace bw::IntlBridge {

namespace {

using icu::UnicodeString;

// JSON text of a value with every object's keys sorted, so equal options share a cache key.
void writeSorted(const JSONValue& value, std::string& out) {
    if (const JSONObject* object = value.asObject()) {
        // The keys are sorted through an index array because keys() and values() are parallel: one
        // position has to pick both. {"b":1,"a":2} gives the order 1, 0 and is written as
        // {"a":2,"b":1}.
        std::vector<size_t> order(object->size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return object->keys()[a] < object->keys()[b]; });
        out += '{';
        for (size_t n = 0; n < order.size(); ++n) {
            if (n) out += ',';
            JSONValue::appendQuoted(object->keys()[order[n]], out);
            out += ':';
            writeSorted(object->values()[order[n]], out);
        }
        out += '}';
    } else if (const JSONValue::Array* array = value.asArray()) {
        // Elements keep their order, since arrays that differ in order are different values;
        // objects inside them are still sorted by the recursion.
        out += '[';
        for (size_t n = 0; n < array->size(); ++n) {
            if (n) out += ',';
            writeSorted((*array)[n], out);
        }
        out += ']';
    } else {
        value.write(out);
    }
}

// Least recently used formatters of this thread.
class DateFormatterCache {
public:
    // A hit also counts as a use. The caller gets shared ownership, so a formatter stays valid
    // after its entry is evicted.
    std::shared_ptr<const icu::SimpleDateFormat> find(const std::string& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        // splice relinks the node at the front without moving it in memory, so the iterators held
        // in index_ stay valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    // A key already present keeps its old formatter and its place in the order. Otherwise the
    // entry goes to the front, and the list and the index must change together.
    void insert(std::string key, std::shared_ptr<const icu::SimpleDateFormat> formatter) {
        if (index_.count(key)) return;
        order_.emplace_front(std::move(key), std::move(formatter));
        // The key has been moved into the list node by now, so the index copies it from there and
        // not from the parameter.
        index_.emplace(order_.front().first, order_.begin());
        while (order_.size() > dateFormatterCacheLimit) {
            // The index entry goes first, because its key is read from the very node that pop_back
            // destroys.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }
    size_t count() const { return order_.size(); }

private:
    using Entry = std::pair<std::string, std::shared_ptr<const icu::SimpleDateFormat>>;
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Each thread gets its own instance on first use, which is why find and insert take no lock.
DateFormatterCache& threadCache() {
    thread_local DateFormatterCache cache;
    return cache;
}

// Gives null when ICU reports a failure. bestPattern accepts that null, so callers can pass the
// result on unchecked.
std::unique_ptr<icu::DateTimePatternGenerator> patternGenerator(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return nullptr;
    return generator;
}

// Minutes and seconds keep the two digits of the skeleton, as the platform's templates do.
std::optional<UnicodeString> bestPattern(icu::DateTimePatternGenerator* generator, const UnicodeString& skeleton) {
    if (!generator) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString pattern = generator->getBestPattern(
        skeleton, UDateTimePatternMatchOptions(UDATPG_MATCH_MINUTE_FIELD_LENGTH | UDATPG_MATCH_SECOND_FIELD_LENGTH), status);
    if (U_FAILURE(status)) return std::nullopt;
    return pattern;
}

// Covers the hour letters that occur in finished patterns. The skeleton-only letters j, J and C
// are not included and are tested separately where a skeleton is read.
bool isHourLetter(char16_t c) { return c == u'h' || c == u'H' || c == u'K' || c == u'k'; }

// The time part of a style pattern again, asked for with the fixed hour letter: ICU's style
// patterns ignore the locale's hour-cycle keyword, which the platform's honour.
UnicodeString applyHourCycleToStyle(const UnicodeString& pattern, icu::DateFormat::EStyle timeStyle, char16_t hourLetter,
                                    const icu::Locale& locale) {
    // The time part is produced again with the same style and locale as the full pattern, so that
    // it can be found there as an exact substring. If it is not found, the pattern is returned as
    // it came.
    const std::optional<UnicodeString> timePattern = styleDateFormat(icu::DateFormat::kNone, timeStyle, locale);
    if (!timePattern || timePattern->isEmpty() || pattern.indexOf(*timePattern) < 0) return pattern;
    UErrorCode status = U_ZERO_ERROR;
    const UnicodeString skeleton = icu::DateTimePatternGenerator::staticGetSkeleton(*timePattern, status);
    if (U_FAILURE(status)) return pattern;
    UnicodeString adjusted;
    for (int32_t i = 0; i < skeleton.length(); ++i) {
        const char16_t c = skeleton.charAt(i);
        // Day period letters are dropped so that the generator decides from the new hour letter
        // whether one belongs. For "h:mm a" and the letter H the skeleton sent on is "Hmm",
        // without the a.
        if (c == u'a' || c == u'b' || c == u'B') continue;
        adjusted.append(isHourLetter(c) || c == u'j' || c == u'J' || c == u'C' ? hourLetter : c);
    }
    const std::unique_ptr<icu::DateTimePatternGenerator> generator = patternGenerator(locale);
    const std::optional<UnicodeString> replacement = bestPattern(generator.get(), adjusted);
    if (!replacement) return pattern;
    // Only the time part is exchanged; the date part and the glue around it stay as the style gave
    // them.
    UnicodeString out = pattern;
    out.findAndReplace(*timePattern, *replacement);
    return out;
}

// Hour runs become the hour letter (once, or twice for two digits), flexible day periods a;
// quoted text is kept.
UnicodeString rewriteHours(const UnicodeString& pattern, char16_t hourLetter, bool twoDigit) {
    UnicodeString out;
    bool quoted = false;
    for (int32_t i = 0; i < pattern.length();) {
        const char16_t c = pattern.charAt(i);
        if (c == u'\'') {
            // A doubled quote flips the flag twice and so leaves it unchanged, which lets escaped
            // apostrophes pass without a case of their own.
            quoted = !quoted;
            out.append(c);
            ++i;
        } else if (!quoted && isHourLetter(c)) {
            // The whole run is consumed and written anew, so its old width is lost: "hh:mm B" with
            // the letter K and twoDigit false becomes "K:mm a".
            int32_t end = i;
            while (end < pattern.length() && isHourLetter(pattern.charAt(end))) ++end;
            // The letter j means that no cycle was requested. The pattern's own letter then stays
            // and only the width changes: "h:mm" with twoDigit becomes "hh:mm".
            const char16_t letter = hourLetter == u'j' ? c : hourLetter;
            out.append(letter);
            if (twoDigit) out.append(letter);
            i = end;
        } else {
            out.append(!quoted && (c == u'b' || c == u'B') ? u'a' : c);
            ++i;
        }
    }
    return out;
}

// A plain substring search that does not skip quoted text. A needle also matches inside a longer
// run, so "MMMM" is found in "MMMMM" too.
bool containsAny(const UnicodeString& text, std::initializer_list<const char16_t*> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](const char16_t* n) { return text.indexOf(UnicodeString(n)) >= 0; });
}

// hour12 wins over hourCycle when both are given. The result j stands for the locale's own choice,
// and a cycle text outside the four known ones gives it as well.
char16_t hourLetterFor(const JSONObject& opts) {
    if (auto hour12 = boolOption(opts, "hour12")) return *hour12 ? u'h' : u'H';
    if (const std::string* cycle = stringOption(opts, "hourCycle")) {
        if (*cycle == "h11") return u'K';
        if (*cycle == "h12") return u'h';
        if (*cycle == "h23") return u'H';
        if (*cycle == "h24") return u'k';
    }
    return u'j';
}

// The letters follow a fixed field order, and absent options add nothing. A short month, numeric
// day, 2-digit hour and a minute with hour12 false give "MMMdHHmm". Styles are not read here, so
// options with only styles give an empty skeleton.
UnicodeString skeletonFor(const JSONObject& opts, char16_t hourLetter) {
    UnicodeString skeleton;
    auto text = [&](std::string_view key) { return stringOption(opts, key); };
    if (const std::string* v = text("weekday")) skeleton += *v == "long" ? u"EEEE" : *v == "narrow" ? u"EEEEE" : u"EEE";
    if (const std::string* v = text("month"))
        skeleton += *v == "long"      ? u"MMMM"
                    : *v == "short"   ? u"MMM"
                    : *v == "narrow"  ? u"MMMMM"
                    : *v == "numeric" ? u"M"
                                      : u"MM";
    if (const std::string* v = text("day")) skeleton += *v == "2-digit" ? u"dd" : u"d";
    if (const std::string* v = text("year")) skeleton += *v == "2-digit" ? u"yy" : u"y";
    if (const std::string* v = text("hour")) {
        skeleton.append(hourLetter);
        if (*v == "2-digit") skeleton.append(hourLetter);
    }
    // Minutes and seconds are asked for with two digits whatever value the option has; only its
    // presence counts.
    if (opts.value("minute")) skeleton += u"mm";
    if (opts.value("second")) skeleton += u"ss";
    // The number is compared exactly before the cast, so 0, 4 or 2.5 add no S, while 3 adds "SSS".
    if (auto digits = numberOption(opts, "fractionalSecondDigits"); digits && (*digits == 1 || *digits == 2 || *digits == 3))
        for (int n = 0; n < static_cast<int>(*digits); ++n) skeleton.append(u'S');
    if (const std::string* v = text("era")) skeleton += *v == "long" ? u"GGGG" : *v == "narrow" ? u"GGGGG" : u"G";
    if (const std::string* v = text("timeZoneName"))
        skeleton += *v == "long"           ? u"zzzz"
                    : *v == "shortOffset"  ? u"O"
                    : *v == "longOffset"   ? u"OOOO"
                    : *v == "shortGeneric" ? u"v"
                    : *v == "longGeneric"  ? u"vvvv"
                                           : u"z";
    return skeleton;
}

// Returns null only when ICU rejects the pattern or locale. A failed pattern lookup gives an empty
// pattern instead, and so do options with none of the date or time keys listed below.
std::shared_ptr<const icu::SimpleDateFormat> buildDateFormatter(const icu::Locale& locale, const JSONObject& opts,
                                                                const icu::TimeZone& zone) {
    const char16_t hourLetter = hourLetterFor(opts);
    auto has = [&](std::initializer_list<const char*> keys) {
        return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return opts.value(k) != nullptr; });
    };
    const bool hasDate = has({"era", "weekday", "year", "month", "day", "dateStyle"});
    const bool hasTime = has({"hour", "minute", "second", "fractionalSecondDigits", "timeZoneName", "timeStyle"});

    // The requested cycle is put on a copy as the "hours" keyword. The plain locale is still
    // needed below, to learn the hour form that the locale prefers by itself.
    icu::Locale formatterLocale = locale;
    if (hourLetter != u'j') {
        const char* cycle = hourLetter == u'K' ? "h11" : hourLetter == u'h' ? "h12" : hourLetter == u'H' ? "h23" : "h24";
        UErrorCode status = U_ZERO_ERROR;
        formatterLocale.setKeywordValue("hours", cycle, status);
    }

    // Pattern generators are costly to make: one for the request's locale, another only for an hour cycle.
    const std::unique_ptr<icu::DateTimePatternGenerator> requestGenerator = patternGenerator(locale);
    UnicodeString pattern;
    if (hasDate || hasTime) {
        const UnicodeString skeleton = skeletonFor(opts, hourLetter);
        // Field options take precedence: once one of them adds a letter, dateStyle and timeStyle
        // are ignored.
        if (!skeleton.isEmpty()) {
            const std::unique_ptr<icu::DateTimePatternGenerator> cycleGenerator =
                hourLetter != u'j' ? patternGenerator(formatterLocale) : nullptr;
            pattern = bestPattern(cycleGenerator ? cycleGenerator.get() : requestGenerator.get(), skeleton)
                          .value_or(UnicodeString());
            // The generator may return another width for the era than the skeleton asked for, so
            // the requested width is written over each G run.
            if (const std::string* era = stringOption(opts, "era"))
                pattern = replaceUnquotedRuns(u'G', pattern, *era == "long" ? u"GGGG" : *era == "narrow" ? u"GGGGG" : u"G");
            UnicodeString zoneId;
            zone.getID(zoneId);
            const std::string* zoneName = stringOption(opts, "timeZoneName");
            // These zones show the text UTC in place of ICU's own short name: "h:mm a z" becomes
            // "h:mm a 'UTC'". The quotes are needed because bare letters would be read as pattern
            // fields.
            if (zoneName && *zoneName == "short" &&
                (zoneId == u"UTC" || zoneId == u"GMT" || zoneId == u"Etc/UTC" || zoneId == u"Etc/GMT"))
                pattern = replaceUnquotedRuns(u'z', pattern, u"'UTC'");
        } else {
            const auto dateStyle = dateStyleValue(opts.value("dateStyle"));
            const auto timeStyle = dateStyleValue(opts.value("timeStyle"));
            if (dateStyle || timeStyle) {
                pattern = styleDateFormat(dateStyle.value_or(icu::DateFormat::kNone),
                                          timeStyle.value_or(icu::DateFormat::kNone), formatterLocale)
                              .value_or(UnicodeString());
                // Needed only when a cycle was requested and there is a time part; a date style
                // alone has no hours to change.
                if (timeStyle && hourLetter != u'j')
                    pattern = applyHourCycleToStyle(pattern, *timeStyle, hourLetter, formatterLocale);
            }
        }
        // The glue is compared under the request's locale, with the generator made for that same
        // locale.
        pattern = fixDateTimeSeparator(pattern, locale, requestGenerator.get());
    }

    const std::string* hour = stringOption(opts, "hour");
    const bool twoDigitHour = hour && *hour == "2-digit";
    // Without a requested cycle or a 2-digit hour the pattern already has the locale's form and is
    // left alone.
    if (hourLetter != u'j' || twoDigitHour) {
        // The locale's default hour and minute pattern tells whether it normally uses a 12-hour
        // clock and whether it pads the hour.
        const UnicodeString jmm = bestPattern(requestGenerator.get(), u"jmm").value_or(UnicodeString());
        bool twoDigit = twoDigitHour;
        if (!twoDigit) {
            bool a = containsAny(pattern, {u"hh", u"HH", u"KK", u"kk"});
            // A numeric hour loses the padding if the locale's default pattern has no h. With
            // "HH:mm" as both pattern and default the result is "H:mm"; with a default of "h:mm a"
            // the two digits stay.
            if (hour && *hour == "numeric" && jmm.indexOf(u'h') < 0) a = false;
            // A time style takes two digits when the locale's default does, even if the changed
            // cycle gave a pattern with a single one.
            const bool b = opts.value("timeStyle") && containsAny(jmm, {u"HH", u"kk"});
            twoDigit = a || b;
        }
        pattern = rewriteHours(pattern, hourLetter, twoDigit);
    }

    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_shared<icu::SimpleDateFormat>(pattern, formatterLocale, status);
    if (U_FAILURE(status)) return nullptr;
    // The formatter keeps its own copy of the zone, so the caller's object need not outlive this
    // call.
    formatter->setTimeZone(zone);
    return formatter;
}

}  // namespace

// An id that is missing, too long or unknown leads to the default zone instead of an error.
std::unique_ptr<icu::TimeZone> resolveTimeZone(const JSONObject& opts) {
    const std::string* id = stringOption(opts, "timeZone");
    if (id && id->size() <= maxTimeZoneIdBytes) {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(UnicodeString::fromUTF8(*id)));
        // ICU answers an unknown id with its unknown zone and not with null, so the result has to
        // be compared with that zone.
        if (zone && *zone != icu::TimeZone::getUnknown()) return zone;
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

std::shared_ptr<const icu::SimpleDateFormat> makeDateFormatter(const icu::Locale& locale, const JSONObject& opts,
                                                               const std::string* method) {
    const std::unique_ptr<icu::TimeZone> zone = resolveTimeZone(opts);
    UnicodeString zoneId;
    zone->getID(zoneId);
    // The resolved zone id is part of the key, so a change of the default zone cannot return a
    // formatter of the old one. For en_US, zone UTC, no method and a numeric hour the key is
    // en_US|UTC||{"hour":"numeric"}.
    std::string key = locale.getName();
    key += '|';
    key += utf8(zoneId);
    key += '|';
    if (method) key += *method;
    key += '|';
    writeSorted(JSONValue::object(opts), key);
    // Oversized keys skip both the lookup and the insertion, but still get a formatter.
    const bool cacheable = key.size() <= maxDateCacheKeyBytes;
    DateFormatterCache& cache = threadCache();
    if (cacheable)
        if (auto hit = cache.find(key)) return hit;
    std::shared_ptr<const icu::SimpleDateFormat> formatter = buildDateFormatter(locale, opts, *zone);
    // A failed build is not remembered, so the next call with the same options tries again.
    if (formatter && cacheable) cache.insert(std::move(key), formatter);
    return formatter;
}

std::size_t dateFormatterCacheCount() { return threadCache().count(); }

// The limit counts as valid on both sides; it equals 100,000,000 days of 86,400,000 ms.
bool isFormattableTime(double ms) { return std::isfinite(ms) && std::fabs(ms) <= 8.64e15; }

std::string formatDate(const icu::Locale& locale, const JSONObject& opts, const std::string* method, double ms) {
    const auto formatter = makeDateFormatter(locale, opts, method);
    // Both a missing formatter and a time out of range give the empty string, so the caller cannot
    // tell them apart from the result.
    if (!formatter || !isFormattableTime(ms)) return {};
    UnicodeString out;
    formatter->format(ms, out);
    return utf8(out);
}

// Accepts a null pointer, so an option lookup can be passed straight in. The names are
// case-sensitive, and other texts or non-string values give no style.
std::optional<icu::DateFormat::EStyle> dateStyleValue(const JSONValue* style) {
    const std::string* text = style ? style->asString() : nullptr;
    if (!text) return std::nullopt;
    if (*text == "full") return icu::DateFormat::kFull;
    if (*text == "long") return icu::DateFormat::kLong;
    if (*text == "medium") return icu::DateFormat::kMedium;
    if (*text == "short") return icu::DateFormat::kShort;
    return std::nullopt;
}

// Each run of the letter outside quotes is replaced once, whatever its length, so "zzzz" and "z"
// give the same result. The replacement is not scanned again and may itself contain the letter.
UnicodeString replaceUnquotedRuns(char16_t letter, const UnicodeString& pattern, const UnicodeString& replacement) {
    UnicodeString out;
    bool quoted = false;
    for (int32_t i = 0; i < pattern.length();) {
        const char16_t c = pattern.charAt(i);
        if (c == u'\'') {
            quoted = !quoted;
            out.append(c);
            ++i;
        } else if (!quoted && c == letter) {
            while (i < pattern.length() && pattern.charAt(i) == letter) ++i;
            out.append(replacement);
        } else {
            out.append(c);
            ++i;
        }
    }
    return out;
}

std::optional<UnicodeString> styleDateFormat(icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle,
                                             const icu::Locale& locale) {
    // With neither part wanted there is no pattern to ask for, so this ends before ICU is called.
    if (dateStyle == icu::DateFormat::kNone && timeStyle == icu::DateFormat::kNone) return std::nullopt;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale));
    // The pattern can be read only from a SimpleDateFormat. The cast gives null both for another
    // kind of format and for a failed creation.
    const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(format.get());
    if (!simple) return std::nullopt;
    UnicodeString pattern;
    simple->toPattern(pattern);
    return pattern;
}

// Cuts out what joins two patterns: "MMM d, y, h:mm a" between "MMM d, y" and "h:mm a" leaves 16 -
// 8 - 6 = 2 characters, ", ".
std::optional<UnicodeString> middleBetween(const std::optional<UnicodeString>& whole,
                                           const std::optional<UnicodeString>& prefix,
                                           const std::optional<UnicodeString>& suffix) {
    if (!whole || !prefix || !suffix) return std::nullopt;
    if (!whole->startsWith(*prefix) || !whole->endsWith(*suffix)) return std::nullopt;
    // Equal lengths mean that nothing lies between; a smaller whole means that prefix and suffix
    // overlap, and the subtraction below would go negative.
    if (whole->length() <= prefix->length() + suffix->length()) return std::nullopt;
    return UnicodeString(*whole, prefix->length(), whole->length() - prefix->length() - suffix->length());
}

UnicodeString fixDateTimeSeparator(const UnicodeString& pattern, const icu::Locale& locale) {
    const std::unique_ptr<icu::DateTimePatternGenerator> generator = patternGenerator(locale);
    return fixDateTimeSeparator(pattern, locale, generator.get());
}

UnicodeString fixDateTimeSeparator(const UnicodeString& pattern, const icu::Locale& locale,
                                   icu::DateTimePatternGenerator* generator) {
    using icu::DateFormat;
    // Glue is the text between date and time. It is measured once in the style patterns and once
    // in the template patterns, and the template's form replaces the style's when they differ.
    const std::optional<UnicodeString> styleGlue =
        middleBetween(styleDateFormat(DateFormat::kMedium, DateFormat::kShort, locale),
                      styleDateFormat(DateFormat::kMedium, DateFormat::kNone, locale),
                      styleDateFormat(DateFormat::kNone, DateFormat::kShort, locale));
    if (!styleGlue) return pattern;
    const std::optional<UnicodeString> templateGlue = middleBetween(
        bestPattern(generator, u"yMdjmm"), bestPattern(generator, u"yMd"), bestPattern(generator, u"jmm"));
    // A null generator also ends here, because each lookup then gives no pattern and so no glue.
    if (!templateGlue || *templateGlue == *styleGlue) return pattern;
    // Patterns with a month or weekday run of four or more letters keep the style's glue.
    if (pattern.indexOf(*styleGlue) < 0 || containsAny(pattern, {u"MMMM", u"LLLL", u"EEEE", u"cccc"})) return pattern;
    UnicodeString out = pattern;
    // With a style glue of " " and a template glue of ", ", "dd.MM.y HH:mm" becomes "dd.MM.y,
    // HH:mm".
    out.findAndReplace(*styleGlue, *templateGlue);
    return out;
}

}  // namespace bw::IntlBridge
