/*
 * Runs CSS values through StyleWords::checkValue and compares the rewritten text, or the refusal,
 * with what is expected. Acceptance, refusal and the token limit go through one helper that folds
 * the result flag and the output into an optional. The remaining checks ask the property and unit
 * tables directly, and ask spaced which pairs of tokens need a space between them. That pair rule
 * is what shapes the rewritten text in the acceptance cases.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/validation/StyleWords.h"

namespace bw {
namespace {

// A refusal becomes nullopt and drops whatever was written to out, so a refused value can't be
// mistaken for one accepted as empty text.
std::optional<std::string> check(const std::string& value) {
    std::string out;
    if (!StyleWords::checkValue(value, out)) return std::nullopt;
    return out;
}

TEST(CssWords, NormalisesAcceptedValues) {
    // The two negative cases differ by the token before the minus: a dimension keeps its space
    // (1px -2px), a plain number loses it (1 -2 becomes 1-2). The last case nests rgb eight deep,
    // and the refusal list holds the same value nested nine deep.
    const std::pair<std::string, std::string> cases[] = {
        {"translate( 10px , 20px )", "translate(10px,20px)"},
        {"1px solid", "1px solid"},
        {"0 0 4px rgba(0,0,0,.5)", "0 0 4px rgba(0,0,0,.5)"},
        {"10% 20%", "10% 20%"},
        {"1px -2px", "1px -2px"},
        {"1 -2", "1-2"},
        {"1PX", "1PX"},
        {"#fff", "#fff"},
        {"-webkit-sticky", "-webkit-sticky"},
        {"opacity 0.3s ease-in", "opacity 0.3s ease-in"},
        {"1 / 2", "1/2"},
        {"rgb(rgb(rgb(rgb(rgb(rgb(rgb(rgb(1))))))))", "rgb(rgb(rgb(rgb(rgb(rgb(rgb(rgb(1))))))))"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(check(in), out) << in;
}

TEST(CssWords, RefusesEverythingOutsideTheGrammar) {
    const char* cases[] = {
        "1e3", "1.", "+1", "1px2", "1PXX", "url(x)", "var(--a)", "attr(x)", "red!important", "a(", ")", "   ", "",
        "#", "#fff:", "1px\t2px", "1px\n", "translatex(1px)", "rgb(rgb(rgb(rgb(rgb(rgb(rgb(rgb(rgb(1)))))))))",
        // Hostile CSS: none of it may pass natively.
        "expression(alert(1))", "url(javascript:x)", "image-set(\"x\" 1x)", "\\75rl(x)", "u\\rl(x)", "env(x)",
        "u/**/rl(x)", "\"x\"", "red;background:url(x)", "\xC3\xA9", "-", "-(", "calc(1px",
    };
    for (const char* value : cases) EXPECT_FALSE(check(value)) << value;
}

TEST(CssWords, TokenLimitAndVocabulary) {
    std::string tokens;
    // Each round ends in a space, so the "1" appended below is token 1025 and not a second digit
    // of the last one. The trailing space itself costs no token.
    for (int i = 0; i < 1024; ++i) tokens += "1 ";
    EXPECT_TRUE(check(tokens));
    EXPECT_FALSE(check(tokens + "1"));
    EXPECT_TRUE(CanvasWords::tableContains("transform", StyleWords::properties()));
    EXPECT_FALSE(CanvasWords::tableContains("behavior", StyleWords::properties()));
    EXPECT_FALSE(CanvasWords::tableContains("background-image", StyleWords::properties()));
    EXPECT_TRUE(StyleWords::isUnit("VMIN"));
    EXPECT_FALSE(StyleWords::isUnit("pxx"));
}

TEST(CssWords, SpacedPairsFollowTheProseRules) {
    using namespace StyleWords;
    // Delimiters are passed as ints made from their character. The named kinds are cast to int
    // below so that both fit in one list.
    const int minus = delimiter('-'), slash = delimiter('/');
    // After an identifier, hash or dimension: space before ident, function, hash, number, percentage,
    // dimension and a negative numeric token.
    for (int before : {int(ident), int(hash), int(dimension)})
        for (int next : {int(ident), int(function), int(hash), int(number), int(percentage), int(dimension), minus})
            EXPECT_TRUE(spaced(before, next)) << before << "," << next;
    for (int next : {int(ident), int(function), int(number), int(percentage), int(dimension)})
        EXPECT_TRUE(spaced(number, next));
    // This pair is why "1 -2" is written back as "1-2" in the acceptance cases.
    EXPECT_FALSE(spaced(number, minus));
    EXPECT_FALSE(spaced(percentage, ident));
    EXPECT_TRUE(spaced(close, ident));
    EXPECT_FALSE(spaced(close, number));
    for (int before : {int(function), int(comma), slash})
        EXPECT_FALSE(spaced(before, ident));
    for (int next : {int(close), int(comma), slash}) EXPECT_FALSE(spaced(ident, next));
}

}  // namespace
}  // namespace bw
