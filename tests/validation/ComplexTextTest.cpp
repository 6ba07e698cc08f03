#include <gtest/gtest.h>

#include <string>

#include "WidgetSandbox/validation/core/ComplexText.h"

namespace bw {
namespace {

struct Case {
    const char* label;
    std::string text;
    bool complex;
    int64_t units;
};

TEST(ComplexText, DetectsAndMeasuresMixedScripts) {
    const Case cases[] = {
        {"empty", "", false, 0},
        {"latin words", "hello world", false, 2},
        {"hebrew word", "\u05e9\u05dc\u05d5\u05dd", true, 1},
        {"three ideographs", "\u65e5\u672c\u8a9e", true, 3},
        {"word then ideograph", "ab\u4e2d", true, 2},
        {"separators", "a-b/c?d", false, 4},
        {"space", "a b", false, 2},
        {"300 latin letters", std::string(300, 'x'), true, 1},
        {"2048 spaces", std::string(2048, ' '), true, 2},
        {"astral emoji only", "\U0001F600", false, 1},
        {"e acute", "\u00e9", false, 1},
        {"e circumflex acute", "\u1ebf", true, 1},
        {"thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", true, 1},
        {"latin, hangul, arabic", "hi \uc548\ub155 \u0645\u0631\u062d\u0628\u0627", true, 4},
        {"zero width space splits words", "ab\u200bcd", false, 2},
        {"hangul syllables are wide", "\uac00\ub098", true, 2},
        {"private use is not wide", "\ue000\ue001", false, 1},
        {"fullwidth form", "\uff21", true, 1},
        {"256 units of latin", std::string(256, 'a'), false, 1},
        {"257 units of latin", std::string(257, 'a'), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(isComplexText(c.text), c.complex);
        EXPECT_EQ(complexTextUnits(c.text), c.units);
    }
}

TEST(ComplexText, CountsAstralCharactersAsTwoUnitsTowardTheLengthLimit) {
    // 128 emoji are 256 UTF-16 units: at the limit; one more letter passes it.
    std::string emoji;
    for (int i = 0; i < 128; ++i) emoji += "\U0001F600";
    EXPECT_FALSE(isComplexText(emoji));
    EXPECT_TRUE(isComplexText(emoji + "a"));
    EXPECT_EQ(complexTextUnits(emoji), 128);
}

TEST(ComplexText, TreatsLoneSurrogatesAsReplacementCharacters) {
    // The engine hands lone surrogates over in their 3-byte form.
    const std::string lone = "\xED\xA0\x80";
    EXPECT_FALSE(isComplexText(lone));
    EXPECT_EQ(complexTextUnits(lone), 1);
    EXPECT_EQ(complexTextUnits("a" + lone + "b"), 3);
}

TEST(ComplexText, MalformedSequencesCountAsTheReplacementTheyAreWrittenAs) {
    // Each maximal invalid subpart becomes one U+FFFD (a wide character) when the text is written out.
    struct Case { std::string text; int64_t units; };
    const Case cases[] = {
        {"\xE2\x82", 1},          // a cut three-byte sequence
        {"\xE2\x82" "a", 2},      // ... before a letter, which it does not swallow
        {"\xE0\x80\x80", 3},      // an over-long form: three stray bytes
        {"\xF4\x90\x80\x80", 4},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(complexTextUnits(c.text), c.units) << c.text.size();
}

TEST(ComplexText, LengthFloorUsesUtf16Units) {
    // 1025 ideographs: 1025 units of cost, and the floor of 2 does not matter.
    std::string many;
    for (int i = 0; i < 1025; ++i) many += "\u4e2d";
    EXPECT_EQ(complexTextUnits(many), 1025);
    // 1025 letters in one word: one word, floor ceil(1025 / 1024) = 2.
    EXPECT_EQ(complexTextUnits(std::string(1025, 'a')), 2);
}

}  // namespace
}  // namespace bw
