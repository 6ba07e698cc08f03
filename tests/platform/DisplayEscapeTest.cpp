#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <string>

#include "platform/DisplayEscape.h"
#include "platform/Text.h"

namespace bw {
namespace {

std::string utf8(char32_t c) {
    if (c >= 0xd800 && c <= 0xdfff) {  // as the three bytes a careless encoder writes
        return {char(0xe0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f))};
    }
    std::string out;
    appendUTF8(out, c);
    return out;
}

// As the escaper writes it; a surrogate is no character, its bytes are escaped one by one.
std::string escape(char32_t c) {
    char text[32];
    if (c >= 0xd800 && c <= 0xdfff)
        std::snprintf(text, sizeof text, "\\xed\\x%02x\\x%02x", 0x80 | unsigned((c >> 6) & 0x3f),
                      0x80 | unsigned(c & 0x3f));
    else if (c < 0x80)
        std::snprintf(text, sizeof text, "\\x%02x", unsigned(c));
    else
        std::snprintf(text, sizeof text, c > 0xffff ? "\\U%08x" : "\\u%04x", unsigned(c));
    return text;
}

const std::string spaces16(16, ' ');
const char32_t marks[] = {readUTF8(ownLineMarkOpen, 0).scalar, readUTF8(ownLineMarkClose, 0).scalar};

// What the documentation promises, from the Unicode properties alone.
DisplayRole promised(char32_t c) {
    const auto cp = UChar32(c);
    const auto category = u_charType(cp);
    if (c == '\t') return DisplayRole::blank;
    if (c == marks[0] || c == marks[1]) return DisplayRole::escaped;
    if (u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL) || category == U_NON_SPACING_MARK ||
        category == U_ENCLOSING_MARK)
        return DisplayRole::zeroWidth;
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_UNASSIGNED ||
        category == U_SURROGATE || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR ||
        u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return DisplayRole::escaped;
    if ((u_isUWhiteSpace(cp) && category == U_SPACE_SEPARATOR) || c == 0x2800 || c == 0x1d159)
        return DisplayRole::blank;
    return DisplayRole::shows;
}

}  // namespace

// Every code point, through the escaper itself: after a run of 16 blank columns, a character that
// shows ends the run; one that is escaped shows as its escape; a blank is escaped and the next space
// too; a mark or joiner is kept and the run goes on, so the next space is escaped. A blank's width is
// its East Asian width.
TEST(DisplayEscape, EveryCodePointIsJudgedByItsProperties) {
    int mismatches = 0;
    int counted[4] = {};
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        const DisplayRole role = promised(c);
        ++counted[int(role)];
        const std::string raw = utf8(c);
        const std::string afterRun = escapedForDisplay(spaces16 + raw + " ");
        std::string expected;
        switch (role) {
        case DisplayRole::shows: expected = spaces16 + raw + " "; break;
        case DisplayRole::zeroWidth: expected = spaces16 + raw + "\\x20"; break;
        case DisplayRole::blank: expected = spaces16 + escape(c) + "\\x20"; break;
        case DisplayRole::escaped: expected = spaces16 + escape(c) + " "; break;
        }
        if (role == DisplayRole::blank) {
            const auto width = u_getIntPropertyValue(UChar32(c), UCHAR_EAST_ASIAN_WIDTH);
            const int columns = c == '\t' ? 8 : width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
            // It counts its columns: the run of 16 takes it while it fits.
            const std::string fits(16 - columns, ' ');
            if (escapedForDisplay(fits + raw + " ") != fits + raw + "\\x20" && mismatches++ < 20)
                ADD_FAILURE() << "U+" << std::hex << unsigned(c) << " is not " << std::dec << columns << " columns";
        }
        if (afterRun != expected && mismatches++ < 20)
            ADD_FAILURE() << "U+" << std::hex << unsigned(c) << ": " << afterRun << " instead of " << expected;
        if (c >= 0x80 && !(c >= 0xd800 && c <= 0xdfff) && displayClassOf(c).role != role && mismatches++ < 20)
            ADD_FAILURE() << "U+" << std::hex << unsigned(c) << " classed as " << int(displayClassOf(c).role);
    }
    EXPECT_EQ(mismatches, 0);
    // The properties drew the lines where they should: most code points are unassigned or private,
    // a few thousand are marks, a few dozen are blanks.
    EXPECT_GT(counted[int(DisplayRole::zeroWidth)], 1500);
    EXPECT_LT(counted[int(DisplayRole::blank)], 40);
    EXPECT_GT(counted[int(DisplayRole::escaped)], 800000);
}

// What the properties decide for the characters that hid padding and for those a log needs.
TEST(DisplayEscape, ClassesOfCharactersThatHidOrMatter) {
    struct Case {
        char32_t c;
        DisplayClass kind;
    } cases[] = {
        {0x180b, {DisplayRole::zeroWidth, 0}},  // Mongolian free variation selector
        {0x17b4, {DisplayRole::zeroWidth, 0}},  // Khmer inherent vowel
        {0x0591, {DisplayRole::zeroWidth, 0}},  // Hebrew accent
        {0xfe0f, {DisplayRole::zeroWidth, 0}},  // variation selector 16
        {0x200d, {DisplayRole::zeroWidth, 0}},  // zero-width joiner
        {0x20dd, {DisplayRole::zeroWidth, 0}},  // enclosing circle
        {0x1d173, {DisplayRole::escaped, 0}},   // musical begin beam (format)
        {0xfff9, {DisplayRole::escaped, 0}},    // interlinear annotation anchor (format)
        {0x3164, {DisplayRole::escaped, 0}},    // Hangul filler (default ignorable)
        {0xffa0, {DisplayRole::escaped, 0}},    // halfwidth Hangul filler
        {0x0378, {DisplayRole::escaped, 0}},    // unassigned
        {0xe01f0, {DisplayRole::escaped, 0}},   // unassigned, default ignorable
        {0x0085, {DisplayRole::escaped, 0}},    // next line (C1)
        {0x2028, {DisplayRole::escaped, 0}},    // line separator
        {0x2800, {DisplayRole::blank, 1}},      // braille blank
        {0x1d159, {DisplayRole::blank, 1}},     // musical null notehead
        {0x3000, {DisplayRole::blank, 2}},      // ideographic space
        {0x00a0, {DisplayRole::blank, 1}},
        {0x0903, {DisplayRole::shows, 1}},  // Devanagari visarga: a spacing mark takes its column
        {0x4e00, {DisplayRole::shows, 2}},
        {0x00e9, {DisplayRole::shows, 1}},
        {0xe000, {DisplayRole::shows, 1}},  // private use: its font's
    };
    for (const auto& c : cases) EXPECT_EQ(displayClassOf(c.c), c.kind) << std::hex << unsigned(c.c);
    // The marks of a log's own lines are brackets that show, one column wide in every terminal (not
    // of ambiguous width), taken out of every quoted text.
    for (char32_t mark : marks) {
        const auto category = u_charType(UChar32(mark));
        EXPECT_TRUE(category == U_START_PUNCTUATION || category == U_END_PUNCTUATION) << std::hex << unsigned(mark);
        EXPECT_EQ(u_getIntPropertyValue(UChar32(mark), UCHAR_EAST_ASIAN_WIDTH), U_EA_NARROW) << std::hex << unsigned(mark);
        EXPECT_EQ(displayClassOf(mark), (DisplayClass{DisplayRole::escaped, 0}));
    }
}

}  // namespace bw
