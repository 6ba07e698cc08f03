/*
 * Compares the JSON parser, the JSON writer, JSONObject's keyed storage and bw::clipped with fixed
 * expectations. Many parse cases send text through JSONValue::parse and back out of jsonText, so a
 * fault on either side shows as a text mismatch. Where the written form hides the value, as with
 * negative zero and infinity, the tests read the number itself. The tests share no state of their
 * own, but the locale test changes a process-wide setting and has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/json/Clipped.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

using bw::JSONObject;
using bw::JSONValue;

namespace {

std::string roundTrip(std::string_view text) {
    auto v = JSONValue::parse(text);
    return v ? v->jsonText() : "<none>";
}

// nested(2, "1") gives [[1]]; an empty inner text leaves the innermost array empty.
std::string nested(int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

TEST(JsonParse, RefusesMalformedText) {
    // Vertical tab and form feed are here because JSON whitespace is only space, tab, line feed
    // and carriage return. An unpaired surrogate is accepted in UnicodeEscapes below, but bad hex
    // digits after one must still refuse the text.
    const char* cases[] = {
        "", "   ", "1 2", "[1,]", "{\"a\":1,}", "+1", ".5", "1.", "1e", "1e+", "-", "01", "tru", "nul",
        "\"a\tb\"", "\"\\x\"", "\"abc\\", "\"abc", "[1 2]", "{\"a\" 1}", "{a:1}", "[", "{", "truex", "[truex]",
        "\"\\u12\"", "\"\\uZZZZ\"", "\"\\uD800\\uZZZZ\"", "\v1", "1\x0c", "[1,,2]", "{\"a\":}", "NaN",
        "Infinity", "\"\\u00e9\" x",
    };
    for (const char* text : cases) EXPECT_FALSE(JSONValue::parse(text).has_value()) << text;
}

TEST(JsonParse, AcceptsTopLevelValuesAndWhitespace) {
    struct Case { const char* text; const char* written; };
    // 1e400 overflows to infinity, which JSON cannot express, so it is written as null; 1e-400
    // underflows to 0. An escaped slash comes back unescaped.
    const Case cases[] = {
        {" \t\r\n 42 \n", "42"},
        {"\"x\"", "\"x\""},
        {"true", "true"},
        {"null", "null"},
        {"-0", "0"},
        {"[ 1 , { \"a\" : [ ] } ]", "[1,{\"a\":[]}]"},
        {"1E2", "100"},
        {"-1.5e-7", "-1.5e-7"},
        {"1e400", "null"},
        {"-1e400", "null"},
        {"1e-400", "0"},
        {"5e-324", "5e-324"},
        {"\"a\\/b\\\"c\\\\\"", "\"a/b\\\"c\\\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.text), c.written) << c.text;
}

TEST(JsonParse, NegativeZeroAndOverflowKeepTheirValues) {
    auto zero = JSONValue::parse("-0");
    ASSERT_TRUE(zero);
    // Only the sign bit tells -0 from 0: the two compare equal, and both are written as "0".
    EXPECT_TRUE(std::signbit(*zero->asNumber()));
    auto big = JSONValue::parse("-1e400");
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(*big->asNumber()) && *big->asNumber() < 0);
    // This value lies just above half of the smallest subnormal; anything below half would round
    // to 0.
    auto tiny = JSONValue::parse("2.4703282292062328e-324");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny->asNumber(), 5e-324);  // rounds up to the smallest subnormal
}

TEST(JsonParse, IntegersEqualTheFullConversion) {
    // 9007199254740993 is 2^53 + 1, which no double holds, so it must round to 9007199254740992 as
    // strtod does. 12345678901234567890 no longer fits a signed 64-bit integer, and the run of
    // nines fits no 64-bit integer at all.
    const char* cases[] = {
        "0", "7", "-7", "123456789012345", "-999999999999999", "1000000000000000", "9007199254740993",
        "-9007199254740993", "12345678901234567890", "99999999999999999999999", "00", "-0",
    };
    for (const char* text : cases) {
        auto v = JSONValue::parse(text);
        // strtod reads "00" as 0, but JSON forbids the leading zero, so this case must leave the
        // loop before the comparison.
        if (std::string_view(text) == "00") {
            EXPECT_FALSE(v) << text;
            continue;
        }
        ASSERT_TRUE(v && v->asNumber()) << text;
        const double expected = std::strtod(text, nullptr);
        EXPECT_EQ(*v->asNumber(), expected) << text;
        EXPECT_EQ(std::signbit(*v->asNumber()), std::signbit(expected)) << text;
    }
}

TEST(JsonParse, ObjectsEqualMembersSetOneByOne) {
    // Nested objects and arrays between an object's members, repeated keys, and more members than
    // the index threshold, with and without repeats.
    std::string many = "{";
    JSONObject manyExpected;
    for (int i = 0; i < 20; ++i) {
        // With i % 18, the last two rounds (18 and 19) repeat k0 and k1. That leaves 18 distinct
        // keys, still enough for the index, and k1 ends up holding 19 instead of 1.
        const std::string key = "k" + std::to_string(i % 18);
        many += (i ? ",\"" : "\"") + key + "\":{\"in\":" + std::to_string(i) + "}";
        JSONObject inner;
        inner.setValue(JSONValue::number(i), "in");
        manyExpected.setValue(JSONValue::object(inner), key);
    }
    many += "}";
    auto parsed = JSONValue::parse(many);
    ASSERT_TRUE(parsed && parsed->asObject());
    EXPECT_EQ(*parsed->asObject(), manyExpected);
    EXPECT_TRUE(parsed->asObject()->hasIndex());
    EXPECT_EQ(parsed->asObject()->size(), 18u);
    EXPECT_EQ(*parsed->asObject()->value("k1")->asObject()->value("in")->asNumber(), 19);

    auto small = JSONValue::parse(R"({"a":{"b":1,"a":2},"c":[{"d":3},{}],"a":4,"e":{"a":5}})");
    ASSERT_TRUE(small && small->asObject());
    // The repeated outer "a" takes the last value, 4, but stays in first place. The "a" members
    // inside nested objects, 2 and 5, must not be mixed up with it.
    EXPECT_EQ(small->jsonText(), R"({"a":4,"c":[{"d":3},{}],"e":{"a":5}})");
    EXPECT_EQ(small->asObject()->keys(), (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_FALSE(small->asObject()->hasIndex());
    EXPECT_FALSE(JSONValue::parse(R"({"a":{"b":1},"c":[{"d":3}],"a":})"));
}

TEST(JsonParse, DepthLimit) {
    struct Case { int depth; const char* inner; bool ok; };
    // A value inside the innermost array counts as one more level. 512 empty arrays pass, a number
    // inside them would be level 513 and fails, and 511 arrays around a number pass again. The
    // depth of 100000 must be refused by the limit, since unbounded recursion could exhaust the
    // stack.
    const Case cases[] = {
        {511, "1", true}, {512, "", true}, {512, "1", false}, {513, "", false}, {100000, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONValue::parse(nested(c.depth, c.inner)).has_value(), c.ok) << c.depth << " " << c.inner;
    std::string objects;
    // The object counterpart of {512, "1"}: the number inside 512 objects is again one level too
    // deep.
    for (int i = 0; i < 512; ++i) objects += "{\"a\":";
    objects += "1" + std::string(512, '}');
    EXPECT_FALSE(JSONValue::parse(objects).has_value());
}

TEST(JsonParse, UnicodeEscapes) {
    struct Case { const char* text; std::string value; };
    // A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200
    // = 0x1F600, four bytes in UTF-8. A half without its partner becomes U+FFFD, and what follows
    // it is still read by itself, so in D83D D83D DE00 the second half pairs with the third. Some
    // literals are split in two because a C++ hex escape would otherwise swallow a following
    // letter such as "a" or "e".
    const Case cases[] = {
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uDE00\"", "\xEF\xBF\xBD"},
        {"\"a\\ud83d\"", "a\xEF\xBF\xBD"},
        {"\"\\ud83dA\"", "\xEF\xBF\xBD" "A"},
        {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"},
        {"\"\\ud83d\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"\"\\u00e9\\u20AC\"", "\xC3\xA9\xE2\x82\xAC"},
        {"\"\\u0000\"", std::string(1, '\0')},
        {"\"\xC3\xA9\"", "\xC3\xA9"},
        {"\"\xFF" "a\xE2\x82\"", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},  // malformed UTF-8 repaired
        // Runs between escapes, with non-ASCII and malformed bytes after an escape.
        {"\"ab\\ncd\xC3\xA9" "ef\\t\"", "ab\ncd\xC3\xA9" "ef\t"},
        {"\"\\n\xFF" "x\\u00e9y\"", "\n\xEF\xBF\xBD" "x\xC3\xA9y"},
    };
    for (const auto& c : cases) {
        auto v = JSONValue::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        ASSERT_TRUE(v->asString()) << c.text;
        EXPECT_EQ(*v->asString(), c.value) << c.text;
    }
    EXPECT_EQ(roundTrip("\"\\u0000\""), "\"\\u0000\"");
}

TEST(JsonWrite, EscapesOnlyControlsQuoteAndBackslash) {
    std::string out;
    // Slash, DEL and U+2028 (E2 80 A8) must pass through unchanged. Controls with a short escape
    // use it, and the others get four lowercase hex digits.
    JSONValue::appendQuoted("/\x7F\xE2\x80\xA8\x1F\b\t\n\f\r\"\\\x01", out);
    EXPECT_EQ(out, "\"/\x7F\xE2\x80\xA8\\u001f\\b\\t\\n\\f\\r\\\"\\\\\\u0001\"");
}

TEST(JsonWrite, KeysInJavaScriptPropertyOrder) {
    // Keys that are array indices come first in ascending numeric order, so 2 precedes 10; the
    // rest keep insertion order. "01" is not canonical and therefore counts as an ordinary key.
    EXPECT_EQ(roundTrip(R"({"b":1,"10":2,"a":3,"2":4,"01":5})"), R"({"2":4,"10":2,"b":1,"a":3,"01":5})");
    // 4294967294 is the largest array index, so 4294967295 is an ordinary key and loses its first
    // place.
    EXPECT_EQ(roundTrip(R"({"4294967295":1,"4294967294":2,"x":3})"), R"({"4294967294":2,"4294967295":1,"x":3})");
    EXPECT_EQ(roundTrip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
}

TEST(JsonObject, ArrayIndex) {
    struct Case { const char* key; std::optional<uint32_t> index; };
    // Only the canonical decimal form of 0 to 4294967294 counts: no sign, leading zero, space or
    // fraction. The larger numbers must give nullopt, not a value wrapped to 32 bits.
    const Case cases[] = {
        {"0", 0u}, {"10", 10u}, {"4294967294", 4294967294u}, {"4294967295", std::nullopt},
        {"99999999999", std::nullopt}, {"01", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
        {"+1", std::nullopt}, {"1.0", std::nullopt}, {" 1", std::nullopt}, {"1a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONObject::arrayIndex(c.key), c.index) << c.key;
}

TEST(JsonObject, IndexFromSeventeenthKeyChangesNothingVisible) {
    JSONObject object;
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string(i);
        object.setValue(JSONValue::number(i), key);
        // With i = 15 the object holds 16 keys and has no index; i = 16 adds the seventeenth and
        // it appears. Looking up all earlier keys after each insert covers both sides of that
        // switch.
        EXPECT_EQ(object.hasIndex(), i >= 16) << i;
        for (int j = 0; j <= i; ++j) {
            const JSONValue* v = object.value("k" + std::to_string(j));
            ASSERT_TRUE(v && v->asNumber());
            EXPECT_EQ(*v->asNumber(), j);
        }
        EXPECT_EQ(object.value("missing"), nullptr);
        if (i) expected += ",";
        expected += "\"" + key + "\":" + std::to_string(i);
    }
    object.setValue(JSONValue::string("x"), "k3");  // existing key keeps its place
    EXPECT_EQ(object.keys()[3], "k3");
    EXPECT_EQ(*object.value("k3")->asString(), "x");
    EXPECT_EQ(object.size(), 40u);
    // A new object is needed because k3 in the first one now holds "x", while the expected text
    // has 3 there.
    JSONObject fresh;
    for (int i = 0; i < 40; ++i) fresh.setValue(JSONValue::number(i), "k" + std::to_string(i));
    EXPECT_EQ(JSONValue::object(fresh).jsonText(), expected + "}");
}

TEST(JsonValue, CopiesAreIndependent) {
    auto original = *JSONValue::parse(R"({"a":[1,2]})");
    JSONValue copy = original;
    // The change is made two levels down, so a copy that shared nested storage would show the
    // extra null in the original too.
    copy.asObject()->value("a")->asArray()->push_back(JSONValue::null());
    EXPECT_EQ(original.jsonText(), R"({"a":[1,2]})");
    EXPECT_EQ(copy.jsonText(), R"({"a":[1,2,null]})");
    EXPECT_FALSE(original == copy);
}

TEST(JsonValue, NoResultDependsOnTheProcessLocale) {
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"};
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    bool changed = false;
    for (const char* l : locales)
        if (std::setlocale(LC_ALL, l)) { changed = true; break; }
    if (!changed) std::setlocale(LC_ALL, "C");
    // In a locale with a decimal comma, locale-dependent conversion would stop reading 1.5 at the
    // point, or write it with a comma. EXPECT rather than ASSERT lets a failure carry on to the
    // restore below.
    EXPECT_EQ(roundTrip("[1.5,-2.25e-7,1e400,1e-400,12345678.875]"), "[1.5,-2.25e-7,null,0,12345678.875]");
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(Clipped, CutsAtUTF16UnitsWithoutSplittingPairs) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case { std::string text; size_t limit; std::string expected; };
    // The limit counts UTF-16 units of the kept text, and the ellipsis comes on top of it. 159
    // letters and the emoji make 161 units: they fit a limit of 161, but at 160 the cut would fall
    // inside the pair, so the whole emoji goes. With a limit of 1 the emoji leaves only the
    // ellipsis.
    const Case cases[] = {
        {std::string(160, 'a'), 160, std::string(160, 'a')},
        {std::string(161, 'a'), 160, std::string(160, 'a') + ellipsis},
        {std::string(159, 'a') + emoji, 161, std::string(159, 'a') + emoji},
        {std::string(159, 'a') + emoji, 160, std::string(159, 'a') + ellipsis},
        {std::string(158, 'a') + emoji + "b", 160, std::string(158, 'a') + emoji + ellipsis},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + ellipsis},
        {"", 1, ""},
        {emoji, 1, ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(bw::clipped(c.text, c.limit), c.expected) << c.text.size();
}
