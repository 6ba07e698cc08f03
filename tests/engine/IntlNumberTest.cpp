/*
 * Checks number formatting, mostly by sending JSON requests through call and comparing the text,
 * the typed parts or the resolved options that come back. The splitter and the plain number text
 * are called directly, since they need inputs that formatting would not readily produce. Values
 * travel as text into the request, so that negative zero and numbers too large for a double reach
 * the engine's own JSON parsing as written. The tables pin three recurring rules: wrongly typed
 * options are ignored, digit counts are limited, and signs are decided on the rounded value.
 */
#include <unicode/unum.h>

#include <cmath>
#include <string>

#include "tests/engine/IntlTestSupport.h"
#include "WidgetSandbox/engine/intl/IntlNumber.h"

using bw::IntlBridge::Part;
using bw::IntlBridge::Parts;

class IntlNumber : public IntlTest {
protected:
    // The value is spliced in unquoted and must be a JSON literal. Taking it as a string keeps
    // forms such as "-0" and "1e400" that a trip through a C++ number could change.
    static std::string number(const std::string& value, const std::string& opts = "{}", const char* locale = "en-US") {
        return call(R"({"kind":"number","locale":")" + std::string(locale) + R"(","value":)" + value + R"(,"opts":)" +
                    opts + "}");
    }
    // Same request with another kind; the answer is the JSON text of an array of type and value
    // pairs.
    static std::string parts(const std::string& value, const std::string& opts = "{}", const char* locale = "en-US") {
        return call(R"({"kind":"numberParts","locale":")" + std::string(locale) + R"(","value":)" + value +
                    R"(,"opts":)" + opts + "}");
    }
};

TEST_F(IntlNumber, Parts) {
    struct Case { const char* value; const char* opts; const char* locale; const char* parts; };
    // 1e400 is too large for a double and becomes infinity, which gets its own part type, with the
    // minus sign still split off. With currencyDisplay "code", the no-break space between EUR and
    // the digits is a literal, so joining the values of all parts gives back the full text.
    const Case cases[] = {
        {"1234.5", "{}", "en-US",
         R"([{"type":"integer","value":"1"},{"type":"group","value":","},{"type":"integer","value":"234"},)"
         R"({"type":"decimal","value":"."},{"type":"fraction","value":"5"}])"},
        {"-1234.5", R"({"useGrouping":false})", "en-US",
         R"([{"type":"minusSign","value":"-"},{"type":"integer","value":"1234"},{"type":"decimal","value":"."},)"
         R"({"type":"fraction","value":"5"}])"},
        {"0.5", R"({"style":"percent"})", "en-US",
         R"([{"type":"integer","value":"50"},{"type":"percentSign","value":"%"}])"},
        {"3", R"({"style":"currency","currency":"USD"})", "en-US",
         R"([{"type":"currency","value":"$"},{"type":"integer","value":"3"},{"type":"decimal","value":"."},)"
         R"({"type":"fraction","value":"00"}])"},
        {"3", R"({"style":"currency","currency":"EUR","currencyDisplay":"code"})", "en-US",
         R"([{"type":"currency","value":"EUR"},{"type":"literal","value":"\u00a0"},{"type":"integer","value":"3"},)"
         R"({"type":"decimal","value":"."},{"type":"fraction","value":"00"}])"},
        {"1e400", "{}", "en-US", R"([{"type":"infinity","value":"\u221e"}])"},
        {"-1e400", "{}", "en-US", R"([{"type":"minusSign","value":"-"},{"type":"infinity","value":"\u221e"}])"},
        // The narrow no-break space groups only between digits.
        {"12345.5", "{}", "fr-FR",
         R"([{"type":"integer","value":"12"},{"type":"group","value":"\u202f"},{"type":"integer","value":"345"},)"
         R"({"type":"decimal","value":","},{"type":"fraction","value":"5"}])"},
        {"5", R"({"signDisplay":"always"})", "en-US",
         R"([{"type":"plusSign","value":"+"},{"type":"integer","value":"5"}])"},
    };
    for (const auto& c : cases) {
        const auto expected = bw::JSONValue::parse(c.parts);
        // A malformed row stops the test here, before its missing value is dereferenced.
        ASSERT_TRUE(expected) << c.parts;
        EXPECT_EQ(parts(c.value, c.opts, c.locale), expected->jsonText()) << c.value << " " << c.opts << " " << c.locale;
    }
}

TEST_F(IntlNumber, SplitNeedsDigitsOnBothSidesOfSeparators) {
    UErrorCode status = U_ZERO_ERROR;
    // The formatter only supplies the en_US symbols for telling separators apart; the texts below
    // are handwritten and need not be its output.
    bw::IntlBridge::NumberFormatter f(unum_open(UNUM_DECIMAL, nullptr, 0, "en_US", nullptr, &status));
    ASSERT_TRUE(U_SUCCESS(status));
    struct Case { const char16_t* text; Parts parts; };
    // In "1.5.5" the first point is the decimal. The second is a literal even though it has digits
    // on both sides, and the digits after it still count as fraction. For the same reason the 3 in
    // "1.5E-3" is a fraction: a decimal has already been seen. In "1,a" the comma has no digit
    // after it, so it joins the "a" in one literal. Arabic digits count as digits even with en_US
    // symbols.
    const Case cases[] = {
        {u"12.", {{"integer", "12"}, {"literal", "."}}},
        {u"1,a", {{"integer", "1"}, {"literal", ",a"}}},
        {u"1.5.5", {{"integer", "1"}, {"decimal", "."}, {"fraction", "5"}, {"literal", "."}, {"fraction", "5"}}},
        {u"1.5E-3", {{"integer", "1"}, {"decimal", "."}, {"fraction", "5"}, {"exponentSeparator", "E"},
                     {"minusSign", "-"}, {"fraction", "3"}}},
        {u"\u0661\u0662", {{"integer", "\u0661\u0662"}}},
        {u"1\u0301", {{"literal", "1\u0301"}}},  // a digit with a combining mark is no digit
        {u"NaN", {{"nan", "NaN"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(bw::IntlBridge::splitNumberParts(c.text, f.get()), c.parts);
}

TEST_F(IntlNumber, SignDisplay) {
    struct Case { const char* display; const char* value; const char* extra; const char* text; };
    // Whether a number is zero is judged after rounding: -0.001 with no fraction digits becomes 0
    // and shows no sign under "exceptZero" or "negative". "always" marks even zero with a plus,
    // and an unknown name behaves like "auto".
    const Case cases[] = {
        {"always", "5", "", "+5"},       {"always", "0", "", "+0"},          {"always", "-5", "", "-5"},
        {"exceptZero", "0", "", "0"},    {"exceptZero", "-0", "", "0"},      {"exceptZero", "5", "", "+5"},
        {"exceptZero", "-5", "", "-5"},  {"exceptZero", "-0.001", R"(,"maximumFractionDigits":0)", "0"},
        {"exceptZero", "0.001", R"(,"maximumFractionDigits":0)", "0"},
        {"never", "-5", "", "5"},        {"never", "5", "", "5"},
        {"negative", "-0", "", "0"},     {"negative", "-5", "", "-5"},       {"negative", "5", "", "5"},
        {"negative", "-0.001", R"(,"maximumFractionDigits":0)", "0"},
        {"auto", "-5", "", "-5"},        {"whatever", "5", "", "5"},
    };
    for (const auto& c : cases) {
        const std::string opts = std::string(R"({"signDisplay":")") + c.display + "\"" + c.extra + "}";
        EXPECT_EQ(number(c.value, opts), c.text) << c.display << " " << c.value;
    }
    // Currency patterns must follow the same sign rules: "never" leaves no trace of the minus, and
    // "always" puts the plus before the currency symbol.
    EXPECT_EQ(number("-5", R"({"signDisplay":"never","style":"currency","currency":"USD"})"), "$5.00");
    EXPECT_EQ(number("5", R"({"signDisplay":"always","style":"currency","currency":"USD"})"), "+$5.00");
}

TEST_F(IntlNumber, StylesAndDigits) {
    struct Case { const char* value; const char* opts; const char* text; };
    // Without options at most three fraction digits are kept, so 1.23456 gives 1.235. A minimum of
    // two significant digits alone does not shorten 1.23456789, but a maximum of three turns
    // 123456 into 123,000. currencyDisplay has no effect unless the style is currency, and the
    // lower-case "usd" works like "USD". The strings "false" and "2" are not accepted as a boolean
    // or a number.
    const Case cases[] = {
        {"1234.5", "{}", "1,234.5"},
        {"1.23456", "{}", "1.235"},
        {"2.5", R"({"maximumFractionDigits":0})", "3"},  // ties away from zero
        {"-2.5", R"({"maximumFractionDigits":0})", "-3"},
        {"0.5", R"({"style":"percent"})", "50%"},
        {"1234.5", R"({"style":"currency","currency":"USD"})", "$1,234.50"},
        {"1234.5", R"({"style":"currency","currency":"usd"})", "$1,234.50"},
        {"1234.5", R"({"currencyDisplay":"code"})", "1,234.5"},
        {"1234.5", R"({"style":"currency","currency":"USD","currencyDisplay":"code"})", "USD\u00a01,234.50"},
        {"2", R"({"style":"currency","currency":"USD","currencyDisplay":"name"})", "2.00 US dollars"},
        // Digit settings survive the change to code or name display.
        {"1234.5", R"({"style":"currency","currency":"USD","currencyDisplay":"code","maximumFractionDigits":0})",
         "USD\u00a01,235"},
        {"2", R"({"style":"currency","currency":"USD","currencyDisplay":"name","minimumFractionDigits":0,"maximumFractionDigits":0})",
         "2 US dollars"},
        {"123456", R"({"maximumSignificantDigits":3})", "123,000"},
        {"1.23456789", R"({"minimumSignificantDigits":2})", "1.23456789"},
        {"1.5", R"({"minimumSignificantDigits":3})", "1.50"},
        {"1234.5", R"({"useGrouping":false})", "1234.5"},
        {"1234.5", R"({"useGrouping":"false"})", "1,234.5"},
        {"7", R"({"minimumIntegerDigits":3})", "007"},
        {"7", R"({"minimumFractionDigits":"2"})", "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.value, c.opts), c.text) << c.value << " " << c.opts;
}

// Converting a double such as 1e300 to an integer type that cannot hold it is undefined in C++, so
// the limits have to apply before the conversion. Comparing lengths avoids writing out a hundred
// zeros.
TEST_F(IntlNumber, DigitCountsAreClamped) {
    struct Case { const char* opts; size_t length; };
    // The value is 1 in each row. At the fraction cap the text is "1." plus 100 zeros, 102
    // characters. The caps on integer and significant digits are both 21; the latter gives "1."
    // plus 20 zeros, 22 characters. Negative counts end at the lowest allowed value, leaving just
    // "1". Grouping is off in the integer row because commas would add to the length.
    const Case cases[] = {
        {R"({"minimumFractionDigits":1e300})", 2 + 100},
        {R"({"minimumFractionDigits":1e9,"maximumFractionDigits":-1e300})", 1},  // the later maximum wins
        {R"({"maximumFractionDigits":-5})", 1},
        {R"({"minimumIntegerDigits":1e300,"useGrouping":false})", 21},
        {R"({"minimumIntegerDigits":-1e300})", 1},
        {R"({"maximumSignificantDigits":1e300})", 1},
        {R"({"minimumSignificantDigits":1e300,"maximumSignificantDigits":1e300})", 2 + 20},
        {R"({"minimumSignificantDigits":-1e300})", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(number("1", c.opts).size(), c.length) << c.opts;
    // 1e300 has 301 integer digits; with the point and 100 fraction digits the text is 402
    // characters long and must arrive uncut.
    EXPECT_EQ(number("1e300", R"({"minimumFractionDigits":1e300,"useGrouping":false})").size(), 301 + 1 + 100);
}

TEST_F(IntlNumber, ResolvedOptions) {
    struct Case { const char* request; const char* options; };
    // The digit limits reported are those in effect: 3 for plain decimals, 2 for USD and 0 for
    // JPY. The currency is reported in capitals, and the unknown style "fancy" is echoed while its
    // digits are those of a decimal. useGrouping is the text "auto" by default but the boolean
    // false when switched off. currencyDisplay is not reported.
    const Case cases[] = {
        {R"({"kind":"numberOptions"})",
         R"({"locale":"en-US","maximumFractionDigits":3,"minimumFractionDigits":0,"minimumIntegerDigits":1,)"
         R"("numberingSystem":"latn","signDisplay":"auto","style":"decimal","useGrouping":"auto"})"},
        {R"({"kind":"numberOptions","locale":"en-US","opts":{"style":"currency","currency":"usd","signDisplay":"never"}})",
         R"({"currency":"USD","locale":"en-US","maximumFractionDigits":2,"minimumFractionDigits":2,)"
         R"("minimumIntegerDigits":1,"numberingSystem":"latn","signDisplay":"never","style":"currency","useGrouping":"auto"})"},
        {R"({"kind":"numberOptions","locale":"de","opts":{"useGrouping":false,"style":"fancy","minimumIntegerDigits":2}})",
         R"({"locale":"de","maximumFractionDigits":3,"minimumFractionDigits":0,"minimumIntegerDigits":2,)"
         R"("numberingSystem":"latn","signDisplay":"auto","style":"fancy","useGrouping":false})"},
        // The numbering system the digits really come from.
        {R"({"kind":"numberOptions","locale":"en-u-nu-arab"})",
         R"({"locale":"en-u-nu-arab","maximumFractionDigits":3,"minimumFractionDigits":0,"minimumIntegerDigits":1,)"
         R"("numberingSystem":"arab","signDisplay":"auto","style":"decimal","useGrouping":"auto"})"},
        {R"({"kind":"numberOptions","opts":{"style":"currency","currency":"JPY","currencyDisplay":"code"}})",
         R"({"currency":"JPY","locale":"en-US","maximumFractionDigits":0,"minimumFractionDigits":0,)"
         R"("minimumIntegerDigits":1,"numberingSystem":"latn","signDisplay":"auto","style":"currency","useGrouping":"auto"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.request), c.options) << c.request;
}

TEST_F(IntlNumber, PlainNumberText) {
    // This form ignores locales: a whole number keeps ".0", large values use a signed exponent,
    // and the non-finite ones are spelled out in lower case.
    const std::pair<double, const char*> cases[] = {
        {1, "1.0"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e300, "1e+300"}, {NAN, "nan"}, {-INFINITY, "-inf"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(bw::IntlBridge::plainNumberText(x), text) << x;
}
