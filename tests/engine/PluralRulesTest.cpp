/*
 * Checks how a number becomes a plural category: fixed cases through pluralCategory, the rounded
 * operands behind it through pluralOperands, and the reduction of a locale identifier to the
 * language whose rules apply. The last test sweeps many numbers through pluralCategory and ICU
 * side by side and compares the categories. Options are plain JSON objects built by small helpers,
 * and an absent member leaves the default in force.
 */
#include <gtest/gtest.h>

#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/intl/PluralRules.h"

using bw::JSONObject;
using bw::JSONValue;
using bw::PluralOperands;

namespace {

// Takes name and value in reading order, while setValue wants the value first and the name second.
JSONObject options(std::initializer_list<std::pair<const char*, JSONValue>> members) {
    JSONObject o;
    for (const auto& [k, v] : members) o.setValue(v, k);
    return o;
}

JSONValue num(double d) { return JSONValue::number(d); }

}  // namespace

// Categories follow the number as displayed, not the raw double. 1 with one minimum fraction digit
// reads 1.0, which English calls "other", while 1.0004 rounds to 1 at the default precision and is
// "one". The sign is dropped, so -21 in Russian counts as 21. French 1e21 is "one" because its
// integer operand wraps to 0, as the operand cases below show; English needs exactly 1 there and
// answers "other".
TEST(PluralRules, EdgeCases) {
    const JSONObject none;
    const JSONObject ordinal = options({{"type", JSONValue::string("ordinal")}});
    const JSONObject min1 = options({{"minimumFractionDigits", num(1)}});
    const JSONObject numericType = options({{"type", num(1)}});
    struct Case { const char* locale; const JSONObject* opts; double x; const char* category; };
    const Case cases[] = {
        {"en", &none, 1, "one"}, {"en", &min1, 1, "other"}, {"en", &none, 0, "other"}, {"en", &none, 2, "other"},
        {"en", &ordinal, 1, "one"}, {"en", &ordinal, 2, "two"}, {"en", &ordinal, 3, "few"},
        {"en", &ordinal, 11, "other"}, {"en", &ordinal, 12, "other"}, {"en", &ordinal, 13, "other"},
        {"en", &ordinal, 21, "one"}, {"en", &ordinal, 22, "two"}, {"en", &ordinal, 1.5, "other"},
        {"fr", &none, 0, "one"}, {"fr", &none, 1, "one"}, {"fr", &none, 1.5, "one"}, {"fr", &none, 1000000, "many"},
        {"fr", &none, 2, "other"}, {"en", &none, 1.0004, "one"}, {"lv", &none, 1.0004, "one"},
        {"en", &none, -3, "other"}, {"ru", &none, -21, "one"}, {"fr", &none, 1e21, "one"}, {"en", &none, 1e21, "other"},
        {"pt_BR", &none, 2, "other"}, {"pt_BR", &none, 0, "one"}, {"pt_BR", &none, 1, "one"},
        {"pt-PT", &none, 0, "other"}, {"pt-PT", &none, 1, "one"}, {"pt-AO", &none, 0, "other"},
        {"pt-Latn", &none, 0, "one"}, {"", &none, 1, "one"},
        {"ar", &none, 0, "zero"}, {"ar", &none, 1, "one"}, {"ar", &none, 2, "two"}, {"ar", &none, 3, "few"},
        {"ar", &none, 110, "few"}, {"ar", &none, 11, "many"}, {"ar", &none, 99, "many"}, {"ar", &none, 100, "other"},
        {"ar", &none, 1.5, "other"},
        {"ru", &none, 1, "one"}, {"ru", &none, 21, "one"}, {"ru", &none, 2, "few"}, {"ru", &none, 24, "few"},
        {"ru", &none, 5, "many"}, {"ru", &none, 11, "many"}, {"ru", &none, 14, "many"}, {"ru", &none, 1.5, "other"},
        {"he", &none, 1, "one"}, {"he", &none, 2, "two"}, {"he", &none, 0.5, "one"}, {"he", &none, 20, "other"},
        {"ka", &ordinal, 0, "many"}, {"kk", &ordinal, 10, "many"}, {"kk", &ordinal, 0, "other"},
        {"en", &none, NAN, "other"}, {"ar", &none, INFINITY, "other"}, {"ja", &none, 1, "other"},
        {"en", &numericType, 1, "one"},  // a non-text type is no ordinal request
    };
    for (const auto& c : cases)
        EXPECT_EQ(bw::pluralCategory(c.locale, *c.opts, c.x), c.category) << c.locale << " " << c.x;
}

// The expected values are, in order, the absolute rounded number, its integer part, the count of
// visible fraction digits, those digits read as an integer, and the same without trailing zeros.
// 1.5 with two minimum digits shows 1.50 and so gives 1.5, 1, 2, 50, 5.
TEST(PluralRules, Operands) {
    struct Case { JSONObject opts; double x; PluralOperands expected; };
    // These rows fix the limits. 1.005 rounds up to 1.01 although its double lies slightly below
    // the half. A minimum of 20 digits is cut to 15, a minimum of 4 beats a maximum of 1, and a
    // minimum given as text is ignored. A maximum of -5 acts as 0, so 0.5 becomes 1. The integer
    // part keeps its last 18 digits, so 1e21 leaves 0 and 123456789012345680000 leaves
    // 456789012345680000.
    const Case cases[] = {
        {options({{"maximumFractionDigits", num(2)}}), 1.005, {1.01, 1, 2, 1, 1}},
        {options({{"minimumFractionDigits", num(2)}}), 1.5, {1.5, 1, 2, 50, 5}},
        {options({{"minimumFractionDigits", num(20)}}), 1.5, {1.5, 1, 15, 500000000000000, 5}},
        {options({{"minimumFractionDigits", num(4)}, {"maximumFractionDigits", num(1)}}), 1.23456, {1.2346, 1, 4, 2346, 2346}},
        {options({{"minimumFractionDigits", JSONValue::string("3")}}), 2.5, {2.5, 2, 1, 5, 5}},
        {{}, 1.0004, {1, 1, 0, 0, 0}},
        {{}, 0.9996, {1, 1, 0, 0, 0}},
        {{}, 999.9999, {1000, 1000, 0, 0, 0}},
        {{}, -3, {3, 3, 0, 0, 0}},
        {{}, 1e21, {1e21, 0, 0, 0, 0}},
        {{}, 123456789012345678901.0, {123456789012345680000.0, 456789012345680000, 0, 0, 0}},
        {options({{"maximumFractionDigits", num(-5)}}), 0.5, {1, 1, 0, 0, 0}},
        {options({{"maximumFractionDigits", num(1e300)}}), 0.1, {0.1, 0, 1, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(bw::pluralOperands(c.opts, c.x), c.expected) << c.x;
}

// Portuguese is the one language here whose region matters: no region or BR gives "pt", another
// region gives "pt-pt". A script is skipped, letter case and the kind of separator don't count,
// and an identifier with no usable part falls back to "en".
TEST(PluralRules, ReducesLocales) {
    struct Case { const char* identifier; const char* language; };
    const Case cases[] = {
        {"en_US", "en"}, {"zh-Hans_CN", "zh"}, {"pt", "pt"}, {"pt_BR", "pt"}, {"pt-PT", "pt-pt"},
        {"pt-Latn-AO", "pt-pt"}, {"PT__pt", "pt-pt"}, {"", "en"}, {"--_", "en"}, {"DE-at", "de"},
    };
    for (const auto& c : cases) EXPECT_EQ(bw::reducePluralLocale(c.identifier), c.language) << c.identifier;
}

// ICU's CLDR data is the oracle for the languages the rules list by category only.
TEST(PluralRules, AgreeWithIcuOnSweeps) {
    const char* cardinalLanguages[] = {"en", "de", "fr", "es", "it", "ca", "pt", "ru", "uk", "be", "pl", "cs", "sk",
                                       "hr", "sr", "bs", "ro", "lt", "lv", "ar", "he", "sl", "da", "is", "mk", "si",
                                       "fil", "hi", "ja", "tr", "ak", "hy"};
    const char* ordinalLanguages[] = {"en", "ka", "az", "mk", "fr", "ca", "it", "sv", "hu", "kk", "uk", "be",
                                      "sq", "tk", "hi", "bn", "mr", "ne", "de"};
    std::vector<std::pair<double, int>> numbers;  // value, visible fraction digits
    for (int k = 0; k <= 1200; ++k) numbers.emplace_back(k, 0);
    for (double big : {1e6, 2e6, 1000001.0, 1e7}) numbers.emplace_back(big, 0);
    // Covers halves, hundredths from 0.00 to 3.00, and whole numbers shown with a trailing zero
    // such as 5.0, where the visible digit alone can change the category.
    for (int k = 0; k <= 300; ++k) {
        numbers.emplace_back(k + 0.5, 1);
        numbers.emplace_back(k / 100.0, 2);
        numbers.emplace_back(k + 0.0, 1);
    }
    UErrorCode status = U_ZERO_ERROR;
    // The lambda returns void, as ASSERT_TRUE requires, and a failed assertion leaves this one
    // call, not the whole test.
    auto check = [&](const char* language, UPluralType type) {
        icu::Locale locale(language);
        std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(locale, type, status));
        ASSERT_TRUE(U_SUCCESS(status)) << language;
        int mismatches = 0;
        for (auto [x, digits] : numbers) {
            // Ordinals are compared for whole numbers without fraction digits only.
            if (type == UPLURAL_TYPE_ORDINAL && digits) continue;
            auto formatted = icu::number::NumberFormatter::withLocale(locale)
                                 .precision(icu::number::Precision::fixedFraction(digits))
                                 .formatDouble(x, status);
            // Selecting on the formatted number rather than the double keeps trailing zeros: 1.1
            // with two digits is judged as 1.10.
            icu::UnicodeString expected = rules->select(formatted, status);
            std::string want;
            expected.toUTF8String(want);
            // The minimum alone gives the same display as ICU's fixed precision, because no value
            // in the list has more decimals than its digit count.
            JSONObject opts;
            opts.setValue(JSONValue::number(digits), "minimumFractionDigits");
            if (type == UPLURAL_TYPE_ORDINAL) opts.setValue(JSONValue::string("ordinal"), "type");
            const std::string got = bw::pluralCategory(language, opts, x);
            // Mismatches are counted per language and type, and the first three are reported, so
            // one wrong rule doesn't flood the output.
            if (got != want && ++mismatches <= 3)
                ADD_FAILURE() << language << (type == UPLURAL_TYPE_ORDINAL ? " ordinal " : " ") << x << "/" << digits
                              << ": " << got << " vs ICU " << want;
        }
    };
    for (const char* l : cardinalLanguages) check(l, UPLURAL_TYPE_CARDINAL);
    for (const char* l : ordinalLanguages) check(l, UPLURAL_TYPE_ORDINAL);
}
