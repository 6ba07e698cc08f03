/*
 * Checks date formatting in two ways: JSON requests go through call and their answers are compared
 * as text, and helpers in bw::IntlBridge are called directly with patterns or formatters chosen
 * for their edge cases. Nearly all cases format the same instant, so a difference in the expected
 * text comes from the options, the locale or the time zone. Cases that name no zone expect UTC.
 * The expected strings carry ICU's own spacing, such as U+202F before PM, so they depend on its
 * locale data.
 */
#include <unicode/smpdtfmt.h>

#include <string>

#include "tests/engine/IntlTestSupport.h"
#include "WidgetSandbox/engine/intl/IntlDate.h"
#include "WidgetSandbox/engine/intl/IntlDateParts.h"

using bw::IntlBridge::Parts;

namespace {
// Milliseconds since the epoch: 14 * 3,600,000 + 5 * 60,000 = 50,700,000. It is kept as text
// because it is spliced into JSON. An afternoon hour tells 12-hour from 24-hour output, and a
// one-digit minute shows padding.
constexpr const char* twoPM = "50700000";  // 1970-01-01 14:05 UTC
}

class IntlDate : public IntlTest {
protected:
    // Splices opts and value in as raw JSON, so opts must be a complete object and value a number
    // literal. Only the locale gets quotes, and nothing is escaped.
    static std::string date(const std::string& opts, const char* locale = "en-US", const char* value = twoPM) {
        return call(R"({"kind":"date","locale":")" + std::string(locale) + R"(","value":)" + value + R"(,"opts":)" +
                    opts + "}");
    }
    // The json text must hold a valid object, since both results are dereferenced unchecked.
    // Returning by value copies the object out before the parsed temporary is destroyed.
    static bw::JSONObject object(const char* json) { return *bw::JSONValue::parse(json)->asObject(); }
};

TEST_F(IntlDate, Skeletons) {
    struct Case { const char* opts; const char* locale; const char* text; };
    // Options of the wrong type or with unknown values are ignored: hour12 "no" and hourCycle
    // "h99" leave the locale's own clock, dateStyle "tiny" gives no text, and zone "Not/AZone"
    // falls back to UTC. Tokyo is nine hours ahead, so 14:05 becomes 23:05 and prints as 11 PM.
    // The Buddhist year is 1970 + 543 = 2513, written in Thai digits.
    const Case cases[] = {
        {"{}", "en-US", ""},
        {R"({"month":"long","day":"numeric","year":"numeric"})", "en-US", "January 1, 1970"},
        {R"({"month":"long","day":"numeric","year":"numeric"})", "de-DE", "1. Januar 1970"},
        {R"({"weekday":"long"})", "en-US", "Thursday"},
        {R"({"month":"2-digit","day":"2-digit","year":"2-digit"})", "en-US", "01/01/70"},
        {R"({"hour":"numeric","minute":"numeric"})", "en-US", "2:05\u202fPM"},
        {R"({"minute":"numeric"})", "en-US", "05"},
        {R"({"hour":"numeric","minute":"numeric","hour12":false})", "en-US", "14:05"},
        {R"({"hour":"numeric","minute":"numeric","hour12":true})", "de-DE", "2:05\u202fPM"},
        {R"({"hour":"numeric","minute":"numeric","hourCycle":"h23"})", "en-US", "14:05"},
        {R"({"hour":"numeric","minute":"numeric","hourCycle":"h24"})", "de-DE", "14:05"},
        {R"({"hour":"numeric","minute":"numeric","hourCycle":"h99"})", "en-US", "2:05\u202fPM"},
        {R"({"hour":"numeric","minute":"numeric","hour12":"no"})", "en-US", "2:05\u202fPM"},
        {R"({"hour":"2-digit","minute":"numeric"})", "en-US", "02:05\u202fPM"},
        {R"({"hour":"numeric","minute":"numeric","second":"numeric","fractionalSecondDigits":2})", "en-US",
         "2:05:00.00\u202fPM"},
        {R"({"hour":"numeric","timeZoneName":"short","timeZone":"UTC"})", "en-US", "2\u202fPM UTC"},
        {R"({"hour":"numeric","timeZoneName":"short","timeZone":"Etc/GMT"})", "en-US", "2\u202fPM UTC"},
        {R"({"hour":"numeric","timeZoneName":"short","timeZone":"Europe/Berlin"})", "en-US", "3\u202fPM GMT+1"},
        {R"({"hour":"numeric","timeZone":"Asia/Tokyo"})", "en-US", "11\u202fPM"},
        {R"({"hour":"numeric","timeZone":"Not/AZone"})", "en-US", "2\u202fPM"},
        {R"({"dateStyle":"medium","timeStyle":"short"})", "en-US", "Jan 1, 1970, 2:05\u202fPM"},
        {R"({"dateStyle":"long","timeStyle":"short"})", "en-US", "January 1, 1970 at 2:05\u202fPM"},
        {R"({"dateStyle":"short"})", "en-US", "1/1/70"},
        {R"({"dateStyle":"tiny"})", "en-US", ""},
        {R"({"timeStyle":"short","hour12":false})", "en-US", "14:05"},
        // A time style keeps two hour digits where the locale's own hours have them.
        {R"({"timeStyle":"short","hourCycle":"h12"})", "de-DE", "02:05\u202fPM"},
        {R"({"year":"numeric","era":"narrow"})", "en-US", "1970 A"},
        {R"({"year":"numeric","era":"long"})", "en-US", "1970 Anno Domini"},
        {R"({"year":"numeric"})", "th-TH-u-ca-buddhist-nu-thai", "\u0e1e.\u0e28. \u0e52\u0e55\u0e51\u0e53"},
    };
    for (const auto& c : cases) EXPECT_EQ(date(c.opts, c.locale), c.text) << c.opts << " " << c.locale;
}

TEST_F(IntlDate, TimesOutsideTheRangeGiveNoText) {
    const char* opts = R"({"year":"numeric"})";
    // 8.64e15 ms, 100,000,000 days after the epoch, is the largest time ECMAScript allows, and the
    // limit itself still formats.
    EXPECT_EQ(date(opts, "en-US", "8.64e15"), "275760");
    // 8.64e15001 overflows a double to infinity, 1e300 is finite but far outside, and 8.7e15 is
    // just past the limit.
    for (const char* value : {"8.64e15001", "1e300", "-1e300", "8.7e15"}) {
        EXPECT_EQ(date(opts, "en-US", value), "") << value;
        // Parts answer with an empty array instead of empty text, so a caller can still parse the
        // result as JSON.
        EXPECT_EQ(call(std::string(R"({"kind":"dateParts","value":)") + value + R"(,"opts":)" + opts + "}"), "[]");
    }
}

TEST_F(IntlDate, PatternHelpers) {
    using icu::UnicodeString;
    // A run of the letter is replaced as a whole whatever its length, so "zzz" and "z" each give
    // one 'UTC', while the quoted 'zz' is left alone.
    EXPECT_EQ(bw::IntlBridge::replaceUnquotedRuns(u'z', u"h:mm 'zz' zzz z", u"'UTC'"), u"h:mm 'zz' 'UTC' 'UTC'");
    // The doubled quote inside 'G''G' is an escaped apostrophe and does not end the quoted text,
    // so neither of those letters may change.
    EXPECT_EQ(bw::IntlBridge::replaceUnquotedRuns(u'G', u"y G 'G''G' GG", u"GGGGG"), u"y GGGGG 'G''G' GGGGG");
    EXPECT_EQ(bw::IntlBridge::middleBetween(UnicodeString(u"abXYcd"), UnicodeString(u"ab"), UnicodeString(u"cd")),
              UnicodeString(u"XY"));
    // Nothing lies between prefix and suffix here, and the answer is nullopt, not an empty string.
    // A missing prefix gives the same answer below.
    EXPECT_EQ(bw::IntlBridge::middleBetween(UnicodeString(u"abcd"), UnicodeString(u"ab"), UnicodeString(u"cd")),
              std::nullopt);
    EXPECT_EQ(bw::IntlBridge::middleBetween(UnicodeString(u"abXYcd"), std::nullopt, UnicodeString(u"cd")), std::nullopt);
    // A glue that differs from the numeric one is replaced unless names are long.
    const icu::Locale en("en_US");
    EXPECT_EQ(bw::IntlBridge::fixDateTimeSeparator(u"MMM d, y, h:mm a", en), u"MMM d, y, h:mm a");
}

TEST_F(IntlDate, CacheSharesEqualOptionsAndEvictsTheOldest) {
    const icu::Locale en("en_US");
    // Comparing the returned handles tests identity: equal options must yield the very same
    // formatter, whatever order their members were written in.
    const auto first = bw::IntlBridge::makeDateFormatter(en, object(R"({"hour":"numeric","minute":"numeric"})"), nullptr);
    const auto reordered = bw::IntlBridge::makeDateFormatter(en, object(R"({"minute":"numeric","hour":"numeric"})"), nullptr);
    EXPECT_EQ(first, reordered);
    const std::string method = "toLocaleTimeString";
    // The method name counts towards identity too, so equal options with a method name must not
    // share the formatter made without one.
    EXPECT_NE(first, bw::IntlBridge::makeDateFormatter(en, object(R"({"hour":"numeric","minute":"numeric"})"), &method));
    // The changing "x" makes 64 distinct option sets that format alike. The loop has to push the
    // first entry out, so a much larger dateFormatterCacheLimit would need more rounds here.
    for (int i = 0; i < 64; ++i) {
        const std::string opts = R"({"year":"numeric","x":)" + std::to_string(i) + "}";
        bw::IntlBridge::makeDateFormatter(en, object(opts.c_str()), nullptr);
    }
    EXPECT_EQ(bw::IntlBridge::dateFormatterCacheCount(), bw::IntlBridge::dateFormatterCacheLimit);
    // The same options as for first now yield a different formatter, which shows that the oldest
    // entry was dropped.
    EXPECT_NE(first, bw::IntlBridge::makeDateFormatter(en, object(R"({"hour":"numeric","minute":"numeric"})"), nullptr));
    // Oversized options are served but never cached.
    const std::string huge = R"({"year":"numeric","pad":")" + std::string(bw::IntlBridge::maxDateCacheKeyBytes, 'p') + "\"}";
    const auto a = bw::IntlBridge::makeDateFormatter(en, object(huge.c_str()), nullptr);
    const auto b = bw::IntlBridge::makeDateFormatter(en, object(huge.c_str()), nullptr);
    // Without this check, one null and one valid formatter would pass the next line as different.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
}

TEST_F(IntlDate, Parts) {
    struct Case { const char* opts; const char* parts; };
    // A zone name has no part type of its own: " UTC" comes back as one literal, joined with the
    // space before it.
    const Case cases[] = {
        {R"({"month":"short","day":"numeric","year":"numeric"})",
         R"([{"type":"month","value":"Jan"},{"type":"literal","value":" "},{"type":"day","value":"1"},)"
         R"({"type":"literal","value":", "},{"type":"year","value":"1970"}])"},
        {R"({"hour":"numeric","minute":"numeric","timeZoneName":"short","timeZone":"UTC"})",
         R"([{"type":"hour","value":"2"},{"type":"literal","value":":"},{"type":"minute","value":"05"},)"
         R"({"type":"literal","value":"\u202f"},{"type":"dayPeriod","value":"PM"},{"type":"literal","value":" UTC"}])"},
        {"{}", "[]"},
    };
    for (const auto& c : cases) {
        const auto expected = bw::JSONValue::parse(c.parts);
        ASSERT_TRUE(expected);
        EXPECT_EQ(call(std::string(R"({"kind":"dateParts","value":)") + twoPM + R"(,"opts":)" + c.opts + "}"),
                  expected->jsonText())
            << c.opts;
    }
}

TEST_F(IntlDate, SplitWalksQuotesAndLetterRuns) {
    struct Case { const char16_t* pattern; Parts parts; };
    // The rows cover quoting and run limits. A doubled quote is an apostrophe, inside quotes or
    // out; an unclosed quote runs to the end of the pattern; a lone final quote stands for itself.
    // "HHmm" splits where the letter changes. The quarter letters have no part type, so "Q1"
    // merges with the following space into "Q1 ".
    const Case cases[] = {
        {u"''h", {{"literal", "'"}, {"hour", "2"}}},
        {u"h 'o''clock'", {{"hour", "2"}, {"literal", " o'clock"}}},
        {u"QQQ y", {{"literal", "Q1 "}, {"year", "1970"}}},
        {u"HHmm", {{"hour", "14"}, {"minute", "05"}}},
        {u"y'\u5e74'M", {{"year", "1970"}, {"literal", "\u5e74"}, {"month", "1"}}},
        {u"h 'open", {{"hour", "2"}, {"literal", " open"}}},
        {u"h'", {{"hour", "2"}, {"literal", "'"}}},
    };
    for (const auto& c : cases) {
        UErrorCode status = U_ZERO_ERROR;
        // The formatter is given no zone and takes ICU's default, which must be UTC here for hour
        // 14 to come out.
        icu::SimpleDateFormat formatter(c.pattern, icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        EXPECT_EQ(bw::IntlBridge::splitDateParts(50700000, formatter), c.parts);
    }
}

TEST_F(IntlDate, ResolvedOptions) {
    struct Case { const char* request; const char* options; };
    // Plain values such as "n":2 are handed back, while null, objects and arrays are dropped. A
    // "locale" inside opts does not override the request's own, an unknown zone is reported as
    // UTC, and calendar and digits follow the locale's keywords. The comparison is of exact text,
    // so member order matters.
    const Case cases[] = {
        {R"({"kind":"dateOptions","opts":{"hour12":true,"weekday":"long","timeZone":"Nowhere/Else"}})",
         R"({"calendar":"gregory","hour12":true,"locale":"en-US","numberingSystem":"latn","timeZone":"UTC","weekday":"long"})"},
        {R"({"kind":"dateOptions","locale":"de","opts":{"locale":"fr","x":null,"y":{"a":1},"z":[1],"n":2,"timeZone":"Europe/Berlin"}})",
         R"({"calendar":"gregory","locale":"de","n":2,"numberingSystem":"latn","timeZone":"Europe/Berlin"})"},
        {R"({"kind":"dateOptions","locale":"th-TH-u-ca-buddhist-nu-thai"})",
         R"({"calendar":"buddhist","locale":"th-TH-u-ca-buddhist-nu-thai","numberingSystem":"thai","timeZone":"UTC"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.request), c.options) << c.request;
}
