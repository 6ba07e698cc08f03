/*
 * Pins down how JSON values and typed records become checked values: numbers, texts, widget data,
 * viewers, chat types, theme colours, locales, storage commits and request answers. The larger
 * tables parse each text with json(), hand the value to one check and compare the complete result,
 * so a case covers what was taken as well as which fields were refused. Two styles of refusal are
 * kept apart: widget data and viewers lose a bad field and report its name, while a storage commit
 * or an answer is refused whole. Limits are mostly tested in pairs, the last accepted size beside
 * the first refused one. The tests share no state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "WidgetSandbox/protocol/SdkPolicyData.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/SdkPolicyValues.h"
#include "tests/protocol/SdkTestSupport.h"

namespace bw::SdkPolicy {
namespace {

using bw::testing::json;
using Names = std::vector<std::string>;

// The bounds given to integerValue are inclusive, so 0 and 10 pass while -1 and 11 do not. What
// counts is the numeric value and not the spelling: 1.0 is the integer 1 and -0 is 0. Booleans and
// numeric strings are not converted. The 1e400 rows also need the parser to accept a number too
// large for a double, because json() itself fails the test when a text does not parse.
TEST(SdkValues, IntegerAndBooleanRules) {
    struct Case {
        const char* value;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"1", 1}, {"1.0", 1}, {"-0", 0}, {"10", 10}, {"11", std::nullopt}, {"-1", std::nullopt},
        {"1.5", std::nullopt}, {"true", std::nullopt}, {"\"1\"", std::nullopt}, {"null", std::nullopt},
        {"[1]", std::nullopt}, {"1e400", std::nullopt}, {"-1e400", std::nullopt},
    };
    for (const auto& c : cases) {
        // Held in a named variable because integerValue takes a pointer, and a temporary has no
        // address to pass.
        auto value = json(c.value);
        EXPECT_EQ(integerValue(&value, 0, 10), c.expected) << c.value;
    }
    // A null pointer is an accepted argument and gives no value, so a caller can pass on the
    // result of a failed member lookup.
    EXPECT_EQ(integerValue(nullptr, 0, 10), std::nullopt);
    // JSON text cannot spell NaN, so it is built directly. Each ordered comparison with NaN is
    // false, which means a range test written as "below min or above max" would let it through.
    const JSONValue nan = JSONValue::number(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(integerValue(&nan, 0, 10), std::nullopt);
    // Doubles at and past the ends of int64 are refused, not converted with undefined behaviour.
    const int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
    // The first number is 2^63, one more than the int64 maximum. Converting that maximum to double
    // rounds it up to the same 2^63, so a plain "value <= max" in doubles would accept it. The
    // lower end is different: -2^63 is exactly representable and is a valid int64, so it must come
    // back as min.
    const JSONValue big = JSONValue::number(9223372036854775808.0), low = JSONValue::number(-9223372036854775808.0);
    EXPECT_EQ(integerValue(&big, min, max), std::nullopt);
    EXPECT_EQ(integerValue(&low, min, max), min);
    // Finite but far outside the range, so a check for infinity alone would not stop it.
    const JSONValue huge = JSONValue::number(1e300);
    EXPECT_EQ(integerValue(&huge, min, max), std::nullopt);

    // Booleans and numbers stay separate types in both directions: true is refused as an integer
    // above, and 1 is refused as a boolean here.
    const JSONValue yes = JSONValue::boolean(true), one = JSONValue::number(1);
    EXPECT_EQ(booleanValue(&yes), true);
    EXPECT_EQ(booleanValue(&one), std::nullopt);
}

// The same text has different lengths in the two encodings. "caf\xC3\xA9" is 5 UTF-8 bytes but 4
// UTF-16 units, and the emoji is 4 bytes but 2 units, a surrogate pair. Each pair of assertions
// picks bounds that would give the wrong answer if bytes or whole characters were counted instead
// of units.
TEST(SdkValues, TextLengths) {
    EXPECT_EQ(utf8Length("caf\xC3\xA9"), 5u);
    const JSONValue cafe = JSONValue::string("caf\xC3\xA9"), emoji = JSONValue::string("\xF0\x9F\x98\x80"),
                    empty = JSONValue::string("");
    EXPECT_TRUE(textWithUTF16Length(&cafe, 4, 4));
    EXPECT_FALSE(textWithUTF16Length(&cafe, 5, 10));
    EXPECT_TRUE(textWithUTF16Length(&emoji, 2, 2));
    EXPECT_FALSE(textWithUTF16Length(&emoji, 0, 1));
    EXPECT_TRUE(textWithUTF16Length(&empty, 0, 0));
    // Ill-formed text passes no length check, however its units would be counted.
    const char* illFormed[] = {"\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\x80", "\xFF"};
    // The samples cover an encoded surrogate, two overlong forms, a code point above U+10FFFF, a
    // truncated sequence, a lone continuation byte and a byte UTF-8 never uses. The bounds 0 to
    // 100 are wide enough that length cannot be the reason for a refusal.
    for (const char* text : illFormed) {
        const JSONValue value = JSONValue::string(text);
        EXPECT_FALSE(textWithUTF16Length(&value, 0, 100)) << text;
        EXPECT_FALSE(textWithUTF8Length(&value, 0, 100)) << text;
        EXPECT_FALSE(textValue(&value)) << text;
    }
}

// A field ends in one of three ways: taken, left unset without notice, or left unset and named in
// the rejected list. Null and empty text count as unset and are not named; a wrong type, a NUL
// character or more than 1024 bytes gets the field named.
TEST(SdkWidgetData, FieldsAreTakenOrNamed) {
    const std::string at1024(1024, 'd');
    struct Case {
        std::string name;
        std::string data;
        // When true, chatData is skipped before it is judged: a valid one is not returned and an
        // invalid one is not named.
        bool copy;
        std::optional<std::string> chatData;
        std::optional<std::string> publicData;
        // Names follow the check's own order, chatData then publicData, and not the order of
        // members in the JSON text.
        Names rejected;
    };
    const std::vector<Case> cases = {
        {"both", R"({"chatData":"c","publicData":"p"})", false, "c", "p", {}},
        {"copy skips chat data", R"({"chatData":"c","publicData":"p"})", true, std::nullopt, "p", {}},
        {"copy skips invalid chat data", R"({"chatData":5,"publicData":"p"})", true, std::nullopt, "p", {}},
        {"invalid chat data named", R"({"chatData":5})", false, std::nullopt, std::nullopt, {"chatData"}},
        {"1024 bytes", R"({"publicData":")" + at1024 + "\"}", false, std::nullopt, at1024, {}},
        {"1025 bytes", R"({"publicData":")" + at1024 + "d\"}", false, std::nullopt, std::nullopt, {"publicData"}},
        {"NUL", R"({"publicData":"a\u0000"})", false, std::nullopt, std::nullopt, {"publicData"}},
        {"number", R"({"publicData":1})", false, std::nullopt, std::nullopt, {"publicData"}},
        {"empty and null quietly unset", R"({"chatData":"","publicData":null})", false, std::nullopt, std::nullopt, {}},
        {"both named in order", R"({"publicData":false,"chatData":[]})", false, std::nullopt, std::nullopt,
         {"chatData", "publicData"}},
        {"other keys ignored", R"({"secret":"x"})", false, std::nullopt, std::nullopt, {}},
        {"not an object", R"(["chatData"])", false, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkWidgetData(json(c.data), c.copy), (CheckedWidgetData{c.chatData, c.publicData, c.rejected}));
    }
    // The explicit length 3 is needed because building the string from the bare literal would stop
    // at the NUL and leave a valid "a". The record overload must reject the same content as the
    // JSON one.
    EXPECT_EQ(checkWidgetData(WidgetData{"c", std::string("a\0b", 3)}, false),
              (CheckedWidgetData{"c", std::nullopt, {"publicData"}}));
    EXPECT_EQ(checkWidgetData(WidgetData{}, false), CheckedWidgetData{});
}

// The id decides whether there is a viewer at all. Without a usable id the result is empty and no
// other field is reported, as the "id 0" row shows: its first_name is a number, yet the rejected
// list stays empty. With a good id, each bad field is dropped and named while the rest of the
// viewer survives.
TEST(WidgetViewerCheck, FieldsAreTakenOrNamed) {
    struct Case {
        std::string name;
        std::string viewer;
        std::optional<WidgetViewer> expected;
        // Reported in the fixed order first_name, last_name, username, is_premium, whatever order
        // the JSON has.
        Names rejected;
    };
    // Exactly the longest accepted name; the 65 unit row appends one more letter.
    const std::string name64(64, 'n');
    // 32 emoji of 2 UTF-16 units each make 64 units, although they take 128 bytes. The row passes
    // just when the limit is counted in units, not in bytes.
    const std::string emoji32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    // Ids run from 1 to 9007199254740991, which is 2^53 - 1, the end of the range in which a
    // double holds each integer exactly. Usernames are 5 to 32 characters long. Unlike in widget
    // data, an empty first_name is reported as rejected, while null still means absent.
    const std::vector<Case> cases = {
        {"full", R"({"id":5,"first_name":"A","last_name":"B","username":"user_1","is_premium":true})",
         WidgetViewer{5, "A", "B", "user_1", true}, {}},
        {"id only", R"({"id":5})", WidgetViewer{5, {}, {}, {}, false}, {}},
        {"largest id", R"({"id":9007199254740991})", WidgetViewer{9007199254740991, {}, {}, {}, false}, {}},
        {"id 1.0", R"({"id":1.0})", WidgetViewer{1, {}, {}, {}, false}, {}},
        {"id 0", R"({"id":0,"first_name":5})", std::nullopt, {}},
        {"id 2^53", R"({"id":9007199254740992})", std::nullopt, {}},
        {"id 1.5", R"({"id":1.5})", std::nullopt, {}},
        {"id text", R"({"id":"5"})", std::nullopt, {}},
        {"id bool", R"({"id":true})", std::nullopt, {}},
        {"no id", R"({"first_name":"A"})", std::nullopt, {}},
        {"not an object", "5", std::nullopt, {}},
        {"short username", R"({"id":5,"first_name":"A","username":"abcd"})", WidgetViewer{5, "A", {}, {}, false}, {"username"}},
        {"username dash", R"({"id":5,"username":"ab-cde"})", WidgetViewer{5, {}, {}, {}, false}, {"username"}},
        {"username 32", R"({"id":5,"username":")" + std::string(32, 'u') + "\"}",
         WidgetViewer{5, {}, {}, std::string(32, 'u'), false}, {}},
        {"username 33", R"({"id":5,"username":")" + std::string(33, 'u') + "\"}", WidgetViewer{5, {}, {}, {}, false}, {"username"}},
        {"premium as number", R"({"id":5,"is_premium":1})", WidgetViewer{5, {}, {}, {}, false}, {"is_premium"}},
        {"premium false", R"({"id":5,"is_premium":false})", WidgetViewer{5, {}, {}, {}, false}, {}},
        {"nulls", R"({"id":5,"first_name":null,"username":null,"is_premium":null})", WidgetViewer{5, {}, {}, {}, false}, {}},
        {"empty first name", R"({"id":5,"first_name":""})", WidgetViewer{5, {}, {}, {}, false}, {"first_name"}},
        {"name 64 units", R"({"id":5,"last_name":")" + name64 + "\"}", WidgetViewer{5, {}, name64, {}, false}, {}},
        {"name 65 units", R"({"id":5,"last_name":")" + name64 + "n\"}", WidgetViewer{5, {}, {}, {}, false}, {"last_name"}},
        {"emoji name 64 units", R"({"id":5,"first_name":")" + emoji32 + "\"}", WidgetViewer{5, emoji32, {}, {}, false}, {}},
        {"every field named in order", R"({"is_premium":"yes","username":1,"last_name":[],"first_name":{},"id":5})",
         WidgetViewer{5, {}, {}, {}, false}, {"first_name", "last_name", "username", "is_premium"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkViewer(json(c.viewer)), (CheckedViewer{c.expected, c.rejected}));
    }
}

// A typed record gets the same treatment as parsed JSON, so a record built in code cannot carry an
// id or a field that the JSON path would refuse.
TEST(WidgetViewerCheck, RecordsPassThroughTheirJsonForm) {
    const WidgetViewer good{9007199254740991, "A", {}, "user_1", true};
    EXPECT_EQ(checkViewer(good), (CheckedViewer{good, {}}));
    // 9007199254740993 is 2^53 + 1 and has no double of its own; it rounds to 2^53, which is still
    // above the largest accepted id. A refused id gives an empty CheckedViewer, without names.
    for (int64_t id : {int64_t(0), int64_t(-3), int64_t(9007199254740992), int64_t(9007199254740993),
                       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})
        EXPECT_EQ(checkViewer(WidgetViewer{id, "A", {}, {}, false}), CheckedViewer{}) << id;
    // Both bad fields are cleared and named, and the viewer itself is kept because its id is
    // valid.
    EXPECT_EQ(checkViewer(WidgetViewer{8, "", {}, "x", false}), (CheckedViewer{WidgetViewer{8, {}, {}, {}, false}, {"first_name", "username"}}));
    // The wording is compared byte for byte, so a change to a rule's text must be repeated here.
    // The literals are split after \x93 because a hex escape swallows the hex digits that follow
    // it: "\x9364" would be read as one escape.
    EXPECT_EQ(viewerFieldRules[0].second, "not text of 1\xE2\x80\x93" "64 UTF-16 code units");
    EXPECT_EQ(viewerFieldRules[2].second, "not 5\xE2\x80\x93" "32 characters of A\xE2\x80\x93Z, a\xE2\x80\x93z, 0\xE2\x80\x93" "9 and _");
}

// The check accepts either the enum value or its raw text. Raw texts must match exactly, including
// case.
TEST(SdkChatType, RecordsAndRawTexts) {
    EXPECT_EQ(checkChatType(WidgetChatType::supergroup), WidgetChatType::supergroup);
    EXPECT_EQ(checkChatType("channel"), WidgetChatType::channel);
    EXPECT_EQ(checkChatType("Channel"), std::nullopt);
    EXPECT_EQ(checkChatType(""), std::nullopt);
}

// A colour is kept if its key is known and its value is "#" followed by exactly six hex digits,
// and it is stored in lower case: "#AbCdEf" becomes "#abcdef". Other entries are dropped without a
// report, and a value that is not an object gives an empty map instead of an error.
TEST(WidgetThemeParams, KnownKeysWithColourValues) {
    EXPECT_EQ(checkThemeParams(json(R"({"bg_color":"#AbCdEf","text_color":"#abc","hint_color":"112233",
        "link_color":"#12345g","button_color":5,"unknown":"#000000","bottom_bar_bg_color":"#000000",
        "header_bg_color":"#0000000","accent_text_color":" #000000"})")),
              (StringMap{{"bg_color", "#abcdef"}, {"bottom_bar_bg_color", "#000000"}}));
    EXPECT_TRUE(checkThemeParams(json(R"(["bg_color"])")).empty());
    EXPECT_TRUE(checkThemeParams(json("null")).empty());
    // Fills in each known key with a valid colour, so a key that the check fails to recognise
    // lowers the count. Adding a theme key means updating the 15 as well.
    JSONObject all;
    for (auto key : themeKeys) all.setValue(JSONValue::string("#FFFFFF"), std::string(key));
    EXPECT_EQ(checkThemeParams(JSONValue::object(all)).size(), 15u);
}

// A tag is a first part of letters followed by parts of letters or digits, joined by single
// hyphens, at most 35 units in total.
TEST(SdkLocale, LanguageTags) {
    struct Case {
        std::string locale;
        bool passes;
    };
    // Parts of 8 characters pass and parts of 9 fail. The row with 32 letters after "en-" is 3 +
    // 32 = 35 units, within the total limit, so it is the overlong part that refuses it. The last
    // two rows use short parts, which leaves the total as the deciding limit.
    const std::vector<Case> cases = {
        {"en", true}, {"en-US", true}, {"zh-Hant-TW", true}, {"de-CH-1996", true}, {"abcdefgh-12345678", true},
        {"e", false}, {"en_US", false}, {"-en", false}, {"en-", false}, {"en--US", false}, {"", false},
        {"abcdefghi", false}, {"en-123456789", false}, {"1en", false}, {"en-U S", false}, {"\xC3\xA9n", false},
        {"en-" + std::string(32, 'a'), false},
        {"en-abcdefgh-abcdefgh-abcdefgh-abcde", true},   // 35 units
        {"en-abcdefgh-abcdefgh-abcdefgh-abcdef", false},  // 36 units
    };
    for (const auto& c : cases) EXPECT_EQ(checkLocale(JSONValue::string(c.locale)).has_value(), c.passes) << c.locale;
    // An accepted tag is returned as written, with its upper case kept.
    EXPECT_EQ(checkLocale(JSONValue::string("en-US")), "en-US");
    EXPECT_FALSE(checkLocale(JSONValue::number(1)));
    EXPECT_EQ(defaultLocale, "en-US");
}

// One bad entry refuses the complete commit; nothing is dropped or shortened to make it fit.
TEST(WidgetStorage, CommitTable) {
    // A key of 1 byte and a value of 4095 bytes make 4096 exactly.
    const std::string at4095(4095, 'v');
    struct Case {
        std::string name;
        std::string commit;
        // Inside a commit, an area that was left out is nullopt and an area given as {} is an
        // empty map. The two must not be merged.
        std::optional<StorageCommit> expected;
    };
    // The quota of 4096 bytes covers keys and values together. With two entries, 1 + 2047 + 1 +
    // 2048 = 4097 is refused, while one byte less in the first value gives 4096 and passes. An
    // explicit null is not treated as absent here, neither for a value nor for an area.
    const std::vector<Case> cases = {
        {"empty", "{}", StorageCommit{}},
        {"local", R"({"local":{"k":"v"}})", StorageCommit{StringMap{{"k", "v"}}, std::nullopt}},
        {"both, one empty", R"({"local":{},"session":{"a":""}})", StorageCommit{StringMap{}, StringMap{{"a", ""}}}},
        {"quota exactly", R"({"session":{"k":")" + at4095 + "\"}}", StorageCommit{std::nullopt, StringMap{{"k", at4095}}}},
        {"quota plus one", R"({"session":{"kk":")" + at4095 + "\"}}", std::nullopt},
        {"quota over keys and values", R"({"local":{"a":")" + std::string(2047, 'v') + R"(","b":")" + std::string(2048, 'v') + "\"}}",
         std::nullopt},
        {"quota exactly over two entries", R"({"local":{"a":")" + std::string(2046, 'v') + R"(","b":")" + std::string(2048, 'v') + "\"}}",
         StorageCommit{StringMap{{"a", std::string(2046, 'v')}, {"b", std::string(2048, 'v')}}, std::nullopt}},
        {"numeric value", R"({"local":{"k":1}})", std::nullopt},
        {"null value", R"({"local":{"k":null}})", std::nullopt},
        {"other key", R"({"local":{},"cookies":{}})", std::nullopt},
        {"area not object", R"({"local":[]})", std::nullopt},
        {"area null", R"({"local":null})", std::nullopt},
        {"not an object", R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkStorageCommit(json(c.commit)), c.expected);
    }
    // Emptiness is about areas being present, not about entries: a commit holding an empty local
    // area is not empty.
    EXPECT_TRUE(StorageCommit{}.isEmpty());
    EXPECT_FALSE((StorageCommit{StringMap{}, std::nullopt}.isEmpty()));
    // Counted in UTF-8 bytes: 2 for "ab", 3 for its value, 0 for the empty key and 1 for "x", 6 in
    // all.
    EXPECT_EQ(storageBytes(StringMap{{"ab", "c\xC3\xA9"}, {"", "x"}}), 6u);
    // Built by hand so that the ill-formed text reaches the area check without passing through the
    // parser.
    JSONObject area;
    area.setValue(JSONValue::string("\xED\xA0\x80"), "k");
    EXPECT_FALSE(checkStorageArea(JSONValue::object(area)));
}

// A missing or null result and an answer that is not an object are all accepted as an answer
// without a result. A result that is present must be text of at most 1024 bytes without NUL.
TEST(SdkAnswer, ResultRules) {
    const std::string at1024(1024, 'r');
    struct Case {
        std::string name;
        std::string answer;
        // Here nullopt means the answer was refused, while CheckedAnswer{} means it was accepted
        // and carries no result.
        std::optional<CheckedAnswer> expected;
    };
    const std::vector<Case> cases = {
        {"text", R"({"result":"ok"})", CheckedAnswer{"ok"}},
        {"empty text", R"({"result":""})", CheckedAnswer{""}},
        {"no result", "{}", CheckedAnswer{}},
        {"null result", R"({"result":null})", CheckedAnswer{}},
        {"not an object", "7", CheckedAnswer{}},
        {"1024 bytes", R"({"result":")" + at1024 + "\"}", CheckedAnswer{at1024}},
        {"1025 bytes", R"({"result":")" + at1024 + "r\"}", std::nullopt},
        {"number", R"({"result":1})", std::nullopt},
        {"NUL", R"({"result":"a\u0000"})", std::nullopt},
        {"object", R"({"result":{}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkRequestAnswer(json(c.answer)), c.expected);
    }
    // The record overload follows the same rules, including the 1024 byte limit.
    EXPECT_EQ(checkRequestAnswer(WidgetRequestAnswer{}), CheckedAnswer{});
    EXPECT_EQ(checkRequestAnswer(WidgetRequestAnswer{""}), CheckedAnswer{""});
    EXPECT_EQ(checkRequestAnswer(WidgetRequestAnswer{std::string(1025, 'r')}), std::nullopt);
}

}  // namespace
}  // namespace bw::SdkPolicy
