/*
 * Feeds hand-written word streams to WidgetCanvasBatch and checks the walk over them and both ways
 * of turning them into JSON. A command is four words (kind, name index, ident, argument count)
 * followed by tagged arguments, and names and string arguments are indexes into the batch's string
 * list. forEach hands commands to a callback, json yields no text at all for a malformed stream,
 * and commands keeps whatever came before the fault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "tests/protocol/NonFinite.h"

namespace bw {
namespace {

using test::inf;
using test::nan;

std::optional<std::string> js(const WidgetCanvasBatch& batch) { return batch.json(&CanvasWords::appendNumberText); }

std::string commandsText(const WidgetCanvasBatch& batch) { return batch.commands().jsonText(); }

TEST(CanvasBatch, WritesTheExampleBatch) {
    // Words 0-3 open call 0 with two arguments, (0, 10) and (0, 20.5). Words 8-11 open an
    // assignment named by string 1, and its one argument (1, 0) is string 0, hence "fillRect" as
    // the value.
    WidgetCanvasBatch batch({0, 0, 0, 2, 0, 10, 0, 20.5, 1, 1, 0, 1, 1, 0}, {"fillRect", "lineWidth"});
    EXPECT_EQ(js(batch), R"([["c","fillRect",10,20.5],["s","lineWidth","fillRect"]])");
    EXPECT_EQ(commandsText(batch), R"([["c","fillRect",10,20.5],["s","lineWidth","fillRect"]])");
}

TEST(CanvasBatch, EmptyStreamIsComplete) {
    WidgetCanvasBatch batch;
    int calls = 0;
    EXPECT_TRUE(batch.forEach([&](auto&, auto) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(commandsText(batch), "[]");
    EXPECT_EQ(js(batch), "[]");
}

TEST(CanvasBatch, CommandWithoutNameOrArguments) {
    WidgetCanvasBatch batch({0, -1, 0, 0}, {});
    EXPECT_EQ(js(batch), R"([["c"]])");
}

TEST(CanvasBatch, MalformedStreams) {
    struct Case {
        const char* label;
        std::vector<double> words;
    };
    const std::vector<std::string> strings{"a"};
    const Case cases[] = {
        {"three trailing words", {0, 0, 0, 0, 0, 0, 0}},
        {"kind 6.5", {6.5, -1, 0, 0}},
        {"kind 7", {7, -1, 0, 0}},
        {"kind NaN", {nan, -1, 0, 0}},
        {"name -2", {0, -2, 0, 0}},
        {"name equal to string count", {0, 1, 0, 0}},
        {"argc 65", {0, 0, 0, 65}},
        {"argc 1.5", {0, 0, 0, 1.5}},
        {"tag 1.5", {0, 0, 0, 1, 1.5, 0}},
        {"tag 8", {0, 0, 0, 1, 8, 0}},
        {"string index equal to count", {0, 0, 0, 1, 1, 1}},
        {"list longer than the words left", {0, 0, 0, 1, 5, 3, 1, 2}},
        {"list length NaN", {0, 0, 0, 1, 5, nan}},
        {"list length huge", {0, 0, 0, 1, 5, 1e300}},
        {"payload cut off", {0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetCanvasBatch batch(c.words, strings);
        // The body accepts every command, so a false result can only come from the stream itself.
        EXPECT_FALSE(batch.forEach([](auto&, auto) { return true; }));
        EXPECT_EQ(js(batch), std::nullopt);
    }
}

TEST(CanvasBatch, CommandsKeepsWhatPrecedesAFault) {
    // The first four words are a complete command, and the three left over are too few for another
    // header.
    WidgetCanvasBatch batch({0, 0, 0, 0, 0, 0, 0}, {"save"});
    EXPECT_EQ(commandsText(batch), R"([["c","save"]])");
}

TEST(CanvasBatch, WritesEveryValueKind) {
    // One "c" call with each argument tag, then a "g" gradient with a NaN ident.
    WidgetCanvasBatch batch({0, 0, 0, 9,                       //
                             0, inf, 1, 1, 2, inf, 3, 7, 4, 9,  //
                             5, 3, 1, nan, 2.5,                 //
                             6, 2, 7, 123, 5, 0,                //
                             3, 2, nan, 0},
                            {"m", "s\"\\\t\u2028", "linear"});
    const char* expected =
        R"([["c","m",null,"s\"\\\t\u2028",{"g":null},{"p":7},{"n":9},[1,null,2.5],true,null,[]],["g",null,"linear"]])";
    EXPECT_EQ(js(batch), expected);
    // Here U+2028 appears as the raw character, while json above writes it as a six-character
    // escape, so the two texts differ for this string.
    EXPECT_EQ(batch.commands().jsonText(),
              R"([["c","m",null,"s\"\\\t)" "\u2028" R"(",{"g":null},{"p":7},{"n":9},[1,null,2.5],true,null,[]],["g",null,"linear"]])");
}

TEST(CanvasBatch, BodyCanStopTheWalk) {
    WidgetCanvasBatch batch({0, -1, 0, 0, 0, -1, 0, 0}, {});
    int calls = 0;
    // A body that stops early gets the same false as a malformed stream, so the result alone does
    // not tell them apart.
    EXPECT_FALSE(batch.forEach([&](auto&, auto) { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
}

TEST(CanvasBatch, ReportsCommandsAndArgumentRanges) {
    // Ranges are half-open word indexes. The first header fills 0-3, the number 4-5, the list's
    // tag and length 6-7 and its items 8-9, so the arguments are {4, 10} and the list {8, 10}. The
    // second header ends the stream, leaving the empty range {14, 14}.
    WidgetCanvasBatch batch({6, 0, 4, 2, 0, 1, 5, 2, 8, 9, 1, -1, 0, 0}, {"arc"});
    std::vector<WidgetCanvasBatch::Command> seen;
    std::vector<std::vector<WidgetCanvasBatch::Value>> values;
    ASSERT_TRUE(batch.forEach([&](const auto& command, auto args) {
        seen.push_back(command);
        values.emplace_back(args.begin(), args.end());
        return true;
    }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, 6);
    EXPECT_EQ(seen[0].ident, 4);
    EXPECT_EQ(seen[0].arguments, (WidgetCanvasBatch::WordRange{4, 10}));
    EXPECT_EQ(values[0][1].tag, WidgetCanvasBatch::Value::Tag::list);
    EXPECT_EQ(values[0][1].list, (WidgetCanvasBatch::WordRange{8, 10}));
    EXPECT_EQ(seen[1].name, -1);
    EXPECT_EQ(seen[1].arguments, (WidgetCanvasBatch::WordRange{14, 14}));
}

TEST(CanvasBatch, KindTraits) {
    for (int kind = -1; kind <= 7; ++kind) {
        EXPECT_EQ(WidgetCanvasBatch::hasName(kind), kind == 0 || kind == 1 || kind == 3 || kind == 6) << kind;
        // hasIdent is true even for 7, a kind forEach rejects, so it is no range check.
        EXPECT_EQ(WidgetCanvasBatch::hasIdent(kind), kind > 2) << kind;
    }
}

}  // namespace
}  // namespace bw
