/*
 * Checks the request entry point itself: which requests are refused, how the locale is chosen, and
 * the answers for comparing, case mapping, lists and plurals. A request is one JSON text and the
 * answer is plain text, with the empty string standing for no answer. Number requests double as a
 * probe for the locale, since 1234.5 shows by its separators which locale was used.
 */
#include <string>
#include <vector>

#include "tests/engine/IntlTestSupport.h"
#include "WidgetSandbox/engine/intl/IntlService.h"

using bw::IntlBridge::intlCall;

class IntlService : public IntlTest {};

TEST_F(IntlService, RequestsWithoutAnswerGiveEmptyText) {
    // The value alone fills maxRequestBytes, so the whole request is over the limit. It is
    // otherwise a valid "upper" request, so only its size can make the answer empty.
    const std::string oversized = R"({"kind":"upper","value":")" + std::string(bw::IntlBridge::maxRequestBytes, 'a') + "\"}";
    // The kind must be a string and is case-sensitive: "Number" is as unknown as "nope".
    const std::vector<std::string> requests = {
        "", "not json", "[1,2]", "{}", R"({"kind":1,"value":1})", R"({"kind":"Number","value":1})",
        R"({"kind":"nope","value":1})", R"({"value":1})", oversized,
    };
    for (const auto& r : requests) EXPECT_EQ(call(r), "") << r.substr(0, 60);
}

TEST_F(IntlService, LocaleResolution) {
    // The tag begins with a real language on purpose: had it been cut short and used as German,
    // the text would be "1.234,5" and not the default's "1,234.5".
    const std::string longTag = "de-" + std::string(bw::IntlBridge::maxLocaleTagBytes, 'x');
    struct Case { std::string locale; const char* text; };
    // Each row carries its own leading comma and member name, so the first can leave the locale
    // out altogether.
    const Case cases[] = {
        {"", "1,234.5"},                        // absent: the default locale
        {R"(,"locale":[])", "1,234.5"},
        {R"(,"locale":5)", "1,234.5"},
        {R"(,"locale":[5,"de"])", "1,234.5"},   // the first element decides
        {R"(,"locale":"de-DE")", "1.234,5"},
        {R"(,"locale":["de-DE","fr-FR"])", "1.234,5"},
        {R"(,"locale":"de_DE")", "1.234,5"},    // ICU's own identifier form
        {R"(,"locale":"zz-ZZ")", "1,234.5"},    // no data: root
        {R"(,"locale":"!!!")", "1,234.5"},
        {R"(,"locale":")" + longTag + "\"", "1,234.5"},  // over the cap: the default locale
        {R"(,"locale":"en-US-u-nu-arab")", "\u0661\u066c\u0662\u0663\u0664\u066b\u0665"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(R"({"kind":"number","value":1234.5)" + c.locale + "}"), c.text) << c.locale.substr(0, 40);
}

TEST_F(IntlService, ResolvedLocaleKeepsKeywordsInItsTag) {
    using bw::JSONValue;
    EXPECT_EQ(bw::IntlBridge::localeTag(bw::IntlBridge::resolveLocale(nullptr)), "en-US");
    const JSONValue tag = JSONValue::string("en-US-u-nu-arab-hc-h23");
    // The keywords come back sorted by key, so hc precedes nu although the request had them the
    // other way round.
    EXPECT_EQ(bw::IntlBridge::localeTag(bw::IntlBridge::resolveLocale(&tag)), "en-US-u-hc-h23-nu-arab");
}

TEST_F(IntlService, StripUnicodeExtension) {
    // Removal starts at a "u" subtag, in either case, and runs to the next one-letter subtag: in
    // "en-U-ca-buddhist-t-ja" it stops at "t", leaving "en-t-ja". A second "u" section is removed
    // as well, and the empty subtag in "en--u-x" is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"en-US-u-nu-arab-hc-h23", "en-US"}, {"de-DE-u-co-phonebk-x-foo", "de-DE-x-foo"}, {"en-US", "en-US"},
        {"en-U-ca-buddhist-t-ja", "en-t-ja"}, {"fr-u-nu-latn-u-ca-gregory", "fr"}, {"", ""}, {"en--u-x", "en--x"},
    };
    for (const auto& [tag, stripped] : cases) EXPECT_EQ(bw::IntlBridge::stripUnicodeExtension(tag), stripped) << tag;
}

TEST_F(IntlService, Compare) {
    struct Case { const char* a; const char* b; const char* opts; const char* answer; };
    // "base" ignores case and accents, "accent" ignores only case, "case" ignores only accents,
    // and the default tells both apart, with lower case first. With numeric on, item10 follows
    // item9 because 10 > 9; without it the digit 1 sorts before 9. The string "true" does not
    // switch it on.
    const Case cases[] = {
        {"a", "B", R"({"sensitivity":"base"})", "-1"},
        {"b", "B", R"({"sensitivity":"base"})", "0"},
        {"b", "B", R"({"sensitivity":"accent"})", "0"},
        {"b", "B", R"({"sensitivity":"case"})", "-1"},
        {"b", "B", R"({})", "-1"},
        {"b", "B", R"({"sensitivity":"variant"})", "-1"},
        {"\u00e9", "e", R"({"sensitivity":"base"})", "0"},
        {"\u00e9", "e", R"({"sensitivity":"case"})", "0"},
        {"\u00e9", "e", R"({"sensitivity":"accent"})", "1"},
        {"item10", "item9", R"({"numeric":true})", "1"},
        {"item10", "item9", R"({})", "-1"},
        {"item10", "item9", R"({"numeric":"true"})", "-1"},
        {"", "", R"({})", "0"},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(R"({"kind":"compare","a":")") + c.a + R"(","b":")" + c.b +
                                    R"(","opts":)" + c.opts + "}";
        EXPECT_EQ(call(request), c.answer) << request;
    }
    EXPECT_EQ(call(R"({"kind":"compare","b":"a"})"), "-1");  // a missing "a" is the empty text
}

TEST_F(IntlService, CaseMappingFollowsTheLocale) {
    struct Case { const char* kind; const char* locale; const char* value; const char* answer; };
    // The values bring their own quotes, so that the last row can send a bare number, which gets
    // no answer. The sharp s shows that mapping may lengthen the text.
    const Case cases[] = {
        {"upper", "tr-TR", "\"i\"", "\u0130"}, {"upper", "en-US", "\"i\"", "I"},
        {"lower", "tr-TR", "\"I\"", "\u0131"}, {"lower", "en-US", "\"I\"", "i"},
        {"upper", "de-DE", "\"stra\u00dfe\"", "STRASSE"}, {"upper", "en-US", "5", ""},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(R"({"kind":")") + c.kind + R"(","locale":")" + c.locale +
                                    R"(","value":)" + c.value + "}";
        EXPECT_EQ(call(request), c.answer) << request;
    }
}

TEST_F(IntlService, Lists) {
    struct Case { const char* value; const char* opts; const char* answer; };
    // Top-level strings are inserted bare, while other items appear as their JSON text, so the "x"
    // inside the nested array keeps its quotes. A value that is not an array gives no answer, even
    // if it contains commas.
    const Case cases[] = {
        {R"(["a","b","c"])", "{}", "a, b, and c"},
        {R"(["a","b","c"])", R"({"type":"disjunction"})", "a, b, or c"},
        {R"(["a","b","c"])", R"({"type":"unit"})", "a, b, c"},
        {R"(["a","b"])", "{}", "a and b"},
        {R"(["a","b","c"])", R"({"type":"conjunction","style":"short"})", "a, b, & c"},
        {R"("a,b")", "{}", ""},
        {R"([1.5,true,null,[1,"x"],{"k":2}])", "{}", R"(1.5, true, null, [1,"x"], and {"k":2})"},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(R"({"kind":"list","value":)") + c.value + R"(,"opts":)" + c.opts + "}";
        EXPECT_EQ(call(request), c.answer) << request;
    }
    std::string tooLong = R"({"kind":"list","value":[)";
    // The <= adds one item more than maxListItems. A list over the limit is refused as a whole,
    // not shortened.
    for (size_t i = 0; i <= bw::IntlBridge::maxListItems; ++i) tooLong += i ? ",1" : "1";
    EXPECT_EQ(call(tooLong + "]}"), "");
}

TEST_F(IntlService, PluralUsesTheEngineRules) {
    // With one forced fraction digit, 1 is read as "1.0", which is "other" in English. The region
    // counts as well: 0 is "one" in Brazilian but "other" in European Portuguese.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"plural","locale":"en"})", "other"},  // value missing: the category of 0
        {R"({"kind":"plural","locale":"en","value":1})", "one"},
        {R"({"kind":"plural","locale":"en","value":true})", "one"},
        {R"({"kind":"plural","locale":"en","value":2,"opts":{"type":"ordinal"}})", "two"},
        {R"({"kind":"plural","locale":"en","value":1,"opts":{"minimumFractionDigits":1}})", "other"},
        {R"({"kind":"plural","locale":"pt-BR","value":0})", "one"},
        {R"({"kind":"plural","locale":"pt-PT","value":0})", "other"},
        {R"({"kind":"plural","locale":"ar-EG-u-nu-latn","value":3})", "few"},
    };
    for (const auto& [request, answer] : cases) EXPECT_EQ(call(request), answer) << request;
}

TEST_F(IntlService, NumberValueOfOtherTypesIsZero) {
    // Text is not parsed as a number, so "12" counts as 0, not 12; booleans count as 0 and 1.
    EXPECT_EQ(call(R"({"kind":"number","value":"12"})"), "0");
    EXPECT_EQ(call(R"({"kind":"number","value":false})"), "0");
    EXPECT_EQ(call(R"({"kind":"number","value":true})"), "1");
}
