/*
 * Pins what the scanner reports for short literal sheets: rule and keyframes counts, the text
 * inside quotes, UTF-16 units of complex text, and names that mention src or href. Each test is a
 * table or list of independent calls with no shared state, and a failing table row prints its own
 * input.
 */
#include <gtest/gtest.h>

#include <string>

#include "WidgetSandbox/validation/StylesheetScanner.h"

namespace bw {
namespace {

using StylesheetScanner::Counts;

TEST(StylesheetScanner, CountsRulesAndKeyframes) {
    const std::pair<std::string, Counts> cases[] = {
        {"", {0, 0}},
        {"a{x:y}b{}", {2, 0}},
        {"{}", {1, 0}},
        {"@media x{a{}b{}}", {2, 0}},
        {"@keyframes k{from{}to{}}", {0, 1}},
        {"@-webkit-keyframes k{from{}to{}}", {0, 1}},
        {"  @KEYFRAMES k{0%{}}", {0, 1}},
        {"@keyframesx{a{}}", {1, 0}},
        {"a{content:\"}{\"}b{}", {2, 0}},
        {"a{/* } { */}b{}", {2, 0}},
        {"a{} /* b{} c{}", {1, 0}},
        {"a{} b{content:'x", {2, 0}},
        {"a\\{{}", {1, 0}},
        {"@import url(x); b{}", {1, 0}},
        // A string or comment directly before a structural unit: nothing after it is skipped.
        {"a{b:\"c\"}d{}", {2, 0}},
        {"@keyframes k{from{content:\"x\"}}p{}q{}", {2, 1}},
        {"/**/{}", {1, 0}},
        {"a{x:'y'}/**/b{}", {2, 0}},
        {"/* x */@keyframes k{from{}}", {2, 0}},
    };
    for (const auto& [css, counts] : cases) EXPECT_EQ(StylesheetScanner::scanStylesheet(css), counts) << css;
}

TEST(StylesheetScanner, QuotedTextAndMeasures) {
    using namespace StylesheetScanner;
    EXPECT_EQ(quotedText("a{content:\"ab\"} b{content:'c\\'d'}"), "abc'd");
    EXPECT_EQ(quotedText("a{color:red}"), "");
    // The backslash escapes the first quote, so x lies outside any string. The second quote then
    // opens one that runs unclosed to the end, giving space, apostrophe, y.
    EXPECT_EQ(quotedText("\\\"x\" 'y"), " 'y");
    EXPECT_EQ(quotedText("'z\\"), "z\\");
    EXPECT_EQ(complexUnitCount("plain"), 0);
    EXPECT_EQ(complexUnitCount("\xD7\x90"), 1);          // Hebrew alef
    EXPECT_EQ(complexUnitCount("\xD5\xA1"), 0);          // Armenian U+0561
    EXPECT_EQ(complexUnitCount("\xF0\x9F\x98\x80"), 2);  // astral
    for (const char* yes : {"SRC", "xlink:href", "srcset", "HrEf"}) EXPECT_TRUE(mentionsSrcOrHref(yes)) << yes;
    for (const char* no : {"sr", "hre", "", "fill"}) EXPECT_FALSE(mentionsSrcOrHref(no)) << no;
}

TEST(StylesheetScanner, LargeHostileSheetsStayLinear) {
    // Braces count when they open: none of these is closed, yet each is a rule.
    std::string deep(100000, '{');
    EXPECT_EQ(StylesheetScanner::scanStylesheet(deep).rules, 100000);
    std::string strings;
    // The quoted brace must not close the rule, or the count would drift from one per round.
    for (int i = 0; i < 10000; ++i) strings += "a{b:\"}\"}";
    EXPECT_EQ(StylesheetScanner::scanStylesheet(strings).rules, 10000);
}

}  // namespace
}  // namespace bw
