/*
 * Tests the UTF-8 helpers: repair and validation, conversion to and from UTF-16, slicing by UTF-16
 * units, cutting by grapheme clusters, and picking a line. Most tests run a table of inputs and
 * expected outputs. One rule links them: a malformed sequence is read as U+FFFD, so lengths,
 * slices and cuts count the replacement and not the raw bytes. Lone surrogates are the exception,
 * kept when the caller asks for it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"

namespace bw {
namespace {

// U+1F468 U+200D U+1F469 U+200D U+1F467 U+200D U+1F466: one cluster, 11 UTF-16 units, 25 bytes.
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
const std::string fffd = "\xEF\xBF\xBD";

}  // namespace

TEST(Text, RepairReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The number of replacements follows how far a sequence stays well formed. E2 82 could begin a
    // character, so together they give one U+FFFD. ED may not be followed by A0, so ED A0 80 falls
    // into three parts and gives three.
    const Case cases[] = {
        {"ascii", "plain", "plain"},
        {"valid multibyte and a real U+FFFD", "\xC3\xA9" + fffd + family, "\xC3\xA9" + fffd + family},
        {"stray continuation", "a\x80z", "a" + fffd + "z"},
        {"overlong", "\xC0\xAF", fffd + fffd},
        {"truncated three-byte then ascii", "\xE2\x82x", fffd + "x"},
        {"surrogate encoded", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"truncated four-byte at end", "\xF0\x9F\x91", fffd},
        {"invalid lead bytes", "\xF5\xFF", fffd + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repairedUTF8(c.in), c.out);
        // Repair must change exactly the invalid inputs; a U+FFFD that was already in the text is
        // valid and stays.
        EXPECT_EQ(isValidUTF8(c.in), c.in == c.out);
        EXPECT_TRUE(isValidUTF8(repairedUTF8(c.in)));
    }
}

TEST(Text, ValidationIsStrict) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text", true},
        {"\xC2\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xC0\xAF", false},
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},
        {"\xE2\x82", false},
        // Past the eight-byte ASCII stride, and a fault in its last byte.
        {"abcdefgh\xE2\x82", false},
        {"abcdefg\x80" "ijklmnop", false},
        {"abcdefghijklmnop\xC3\xA9", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, EngineLoneSurrogatesAreKeptOnlyWhenAsked) {
    const std::string lone = "a\xED\xA0\x80z";  // the engine's bytes for "a\uD800z"
    EXPECT_EQ(toUTF16(lone, LoneSurrogates::keep), std::u16string(u"a\xD800z"));
    EXPECT_EQ(toUTF16(lone), u"a\uFFFD\uFFFD\uFFFDz");
    EXPECT_EQ(readUTF8(lone, 1, LoneSurrogates::keep).length, 3u);
    EXPECT_FALSE(readUTF8(lone, 1).valid());
    EXPECT_EQ(readUTF8(lone, 1).length, 1u);
    // Other malformed bytes stay one U+FFFD per maximal subpart either way.
    EXPECT_EQ(toUTF16("\xE2\x82x", LoneSurrogates::keep), u"\uFFFDx");
    std::string out;
    // Neither a surrogate nor invalidScalar can be encoded, so the writer puts U+FFFD in place of
    // each and its output stays valid UTF-8.
    appendUTF8(out, 0xD800);
    appendUTF8(out, invalidScalar);
    EXPECT_EQ(out, fffd + fffd);
}

TEST(Text, UTF16LengthsAndConversions) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("\xC3\xA9\xE2\x82\xAC"), 2u);
    EXPECT_EQ(utf16Length(family), 11u);
    // The stray byte counts as the one unit of its replacement, in agreement with what toUTF16
    // would produce.
    EXPECT_EQ(utf16Length("a\x80"), 2u);
    EXPECT_EQ(toUTF16(family).size(), 11u);
    EXPECT_EQ(fromUTF16(toUTF16(family)), family);
    EXPECT_EQ(fromUTF16(u"a\xD800z\xDC00"), "a" + fffd + "z" + fffd);
}

TEST(Text, UTF16SliceNeverSplitsAPair) {
    // The literal is split before the b, which would otherwise be read as another hex digit of the
    // \x80 escape.
    const std::string text = "a\xF0\x9F\x98\x80" "b";  // a, U+1F600 (two units), b
    struct Case {
        std::size_t start, length;
        std::string out;
    };
    // Units are 0 for a, 1 and 2 for the pair, 3 for b. A cut through the pair drops the whole
    // character: units 2 to 3 give just "b". A length past the end is clamped, and a start past
    // the end gives an empty string.
    const Case cases[] = {
        {0, 1, "a"},
        {0, 2, "a"},  // the end cuts the pair
        {0, 3, "a\xF0\x9F\x98\x80"},
        {2, 2, "b"},  // the start cuts the pair
        {1, 2, "\xF0\x9F\x98\x80"},
        {3, 10, "b"},
        {9, 1, ""},
        {0, std::u16string::npos, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.length);
        EXPECT_EQ(utf16Slice(text, c.start, c.length), c.out);
    }
    EXPECT_EQ(utf16Prefix("a\x80z", 2), "a" + fffd);
}

TEST(Text, GraphemeCutKeepsClustersWhole) {
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // regional indicators F R
    const std::string eAcute = "e\xCC\x81";                      // e + combining acute
    const std::string text = family + "x" + eAcute + flag;
    // The four clusters are the family, x, e with its accent, and the flag.
    EXPECT_EQ(graphemeCount(text), 4u);
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(graphemePrefix(text, 1), family);
    EXPECT_EQ(graphemePrefix(text, 3), family + "x" + eAcute);
    EXPECT_EQ(graphemePrefix(text, 4), text);
    EXPECT_EQ(graphemePrefix(text, 400), text);
    EXPECT_EQ(graphemePrefix("\r\nab", 1), "\r\n");
    // Each stray byte is a cluster of its own after repair, so the third cluster is the first of
    // the two and the second is cut off.
    EXPECT_EQ(graphemePrefix("ab\x80\x80z", 3), "ab" + fffd);
    EXPECT_EQ(graphemeCount(""), 0u);
    // Each thread gets its own iterator.
    std::string other;
    std::thread([&] { other = graphemePrefix(text, 2); }).join();
    EXPECT_EQ(other, family + "x");
}

TEST(Text, FirstNonEmptyLineSkipsBlankLines) {
    struct Case {
        std::string text, line;
    };
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"\n\n", ""},
                                           {"one", "one"},
                                           {"one\ntwo", "one"},
                                           {"\n\nthird\nfourth", "third"},
                                           {"last\n", "last"}})
        EXPECT_EQ(firstNonEmptyLine(c.text), c.line) << c.text;
}

}  // namespace bw
