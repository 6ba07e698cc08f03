/*
 * Exercises the path of a canvas batch from raw numbers and text to its use in an op list.
 * decodeBatch splits the input into command words and strings, check applies the vocabulary and
 * size rules, and commandCount, canvasSizes and complexTexts extract facts from the commands. The
 * placeholder functions then match batches staged under a key with the text that refers to them,
 * either expanding them in place or returning them as pairs. Builder assembles streams for the
 * middle group, and stagedBatches supplies the map for the last one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "tests/protocol/NonFinite.h"

namespace bw {
namespace {

using test::inf;
using test::nan;

std::optional<WidgetCanvasBatch> decode(std::vector<double> words, std::string_view text) {
    return CanvasWords::decodeBatch(words, text);
}

TEST(CanvasWords, DecodeBatchSlicesStrings) {
    struct Case {
        const char* label;
        std::vector<double> words;
        std::string text;
        std::optional<std::vector<std::string>> strings;
    };
    // The last word is the string count, and that many lengths stand just before it. For {3, 2, 2}
    // over "abcde", the count 2 selects the lengths 3 and 2, giving "abc" and "de". The lengths
    // must use up the text exactly: a unit too many or too few rejects the whole batch. They count
    // UTF-16 units, so an emoji is two units, and cutting it in half gives two replacement
    // characters.
    const Case cases[] = {
        {"one zero word, empty text", {0}, "", std::vector<std::string>{}},
        {"one zero word, one character", {0}, "a", std::nullopt},
        {"3 and 2 over abcde", {3, 2, 2}, "abcde", std::vector<std::string>{"abc", "de"}},
        {"3 and 3 over abcde", {3, 3, 2}, "abcde", std::nullopt},
        {"3 and 1 over abcde leaves one unused", {3, 1, 2}, "abcde", std::nullopt},
        {"length 1.5", {1.5, 1}, "ab", std::nullopt},
        {"length -1", {-1, 1}, "", std::nullopt},
        {"length NaN", {nan, 1}, "", std::nullopt},
        {"length infinity", {inf, 1}, "a", std::nullopt},
        {"e acute takes the UTF-16 path", {1, 1}, "\u00e9", std::vector<std::string>{"\u00e9"}},
        {"one unit of an astral character", {1, 1, 2}, "\U0001F600", std::vector<std::string>{"\uFFFD", "\uFFFD"}},
        {"two units of an astral character", {2, 1}, "\U0001F600", std::vector<std::string>{"\U0001F600"}},
        {"mixed lengths count UTF-16 units", {2, 3, 2}, "h\u00e9llo", std::vector<std::string>{"h\u00e9", "llo"}},
        {"lone surrogate from the engine", {1, 1}, "\xED\xA0\x80", std::vector<std::string>{"\uFFFD"}},
        {"string count not an integer", {0, 0.5}, "", std::nullopt},
        {"string count negative", {-1}, "", std::nullopt},
        {"string count beyond the words", {0, 2}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto batch = decode(c.words, c.text);
        ASSERT_EQ(batch.has_value(), c.strings.has_value());
        if (batch) {
            EXPECT_EQ(batch->strings(), *c.strings);
        }
    }
}

TEST(CanvasWords, DecodeBatchKeepsCommandWords) {
    // The count 1 claims one length, 4, and the four words before it stay behind as the command
    // stream.
    auto batch = decode({0, -1, 0, 0, 4, 1}, "save");
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->words(), (std::vector<double>{0, -1, 0, 0}));
    EXPECT_EQ(batch->strings(), (std::vector<std::string>{"save"}));
}

TEST(CanvasWords, DecodeBatchLimits) {
    // This is 65,537 zero lengths plus the count word. Empty strings keep the text out of play, so
    // only the string count can cause the rejection.
    std::vector<double> strings(65'537 + 1, 0.0);
    strings.back() = 65'537;
    EXPECT_FALSE(CanvasWords::decodeBatch(strings, ""));
    strings.pop_back();
    strings.back() = 65'536;
    EXPECT_TRUE(CanvasWords::decodeBatch(strings, ""));

    // The limit of 2,000,000 covers all words, including the final count, which is zero here. The
    // accepted case leaves 1,999,999 command words, which is not a whole number of headers, so
    // decoding does not validate the commands; that is left to the later walk.
    std::vector<double> words(2'000'001, 0.0);
    EXPECT_FALSE(CanvasWords::decodeBatch(words, ""));
    words.pop_back();
    EXPECT_TRUE(CanvasWords::decodeBatch(words, ""));
    // Without any word there is no string count to read, so an empty input fails, unlike the
    // single zero word that decodes to an empty batch.
    EXPECT_FALSE(CanvasWords::decodeBatch({}, ""));

    // One string spans the whole text, and its length word changes along with the text so that the
    // exact-fit rule holds on both sides of the limit.
    std::string text(4'194'305, 'a');
    std::vector<double> one{4'194'305, 1};
    EXPECT_FALSE(CanvasWords::decodeBatch(one, text));
    text.pop_back();
    one[0] = 4'194'304;
    EXPECT_TRUE(CanvasWords::decodeBatch(one, text));
}

TEST(CanvasWords, WordTables) {
    EXPECT_EQ(CanvasWords::words("  a bc\n\nd "), (std::vector<std::string>{"a", "bc", "d"}));
    auto table = CanvasWords::wordTable("fill stroke fillRect");
    // Words are bucketed by length, so "fill" sits alone in bucket 4 while "stroke" and "fillRect"
    // go to 6 and 8.
    EXPECT_EQ(table[4], (std::vector<std::string>{"fill"}));
    EXPECT_TRUE(CanvasWords::tableContains("stroke", table));
    EXPECT_FALSE(CanvasWords::tableContains("strokes", table));
    EXPECT_FALSE(CanvasWords::tableContains("", table));
    std::string buffer = "xxfillRectyy";
    // The view ends in the middle of the buffer with no terminator after it, so the lookup has to
    // respect the view's length.
    EXPECT_TRUE(CanvasWords::tableContains(std::string_view(buffer).substr(2, 8), table));
    EXPECT_FALSE(CanvasWords::tableContains(std::string(40, 'a'), table));

    auto total = [](const CanvasWords::WordTable& t) {
        size_t n = 0;
        for (const auto& bucket : t) n += bucket.size();
        return n;
    };
    // These totals pin the size of each vocabulary, so adding or removing a word means updating
    // the number here as well.
    EXPECT_EQ(total(CanvasWords::methods()), 30u);
    EXPECT_EQ(total(CanvasWords::properties()), 13u);
    EXPECT_EQ(total(CanvasWords::pathCommands()), 11u);
    EXPECT_EQ(total(CanvasWords::gradients()), 2u);
    EXPECT_TRUE(CanvasWords::tableContains("imageSmoothingQuality", CanvasWords::properties()));
    EXPECT_TRUE(CanvasWords::tableContains("addPath", CanvasWords::pathCommands()));
    // The vocabularies are separate: a path command is not thereby a method.
    EXPECT_FALSE(CanvasWords::tableContains("addPath", CanvasWords::methods()));
    EXPECT_TRUE(CanvasWords::tableContains("radial", CanvasWords::gradients()));
}

// Builds a batch command by command.
struct Builder {
    std::vector<double> words;
    std::vector<std::string> strings;

    // Returns the index of the text, adding it only if it is not there yet, so repeated names
    // share one entry. It is a double because it goes straight into the word stream. Calls to s
    // within one cmd expression may run in either order, which changes the indexes but not what
    // they refer to.
    double s(std::string text) {
        for (size_t i = 0; i < strings.size(); ++i)
            if (strings[i] == text) return double(i);
        strings.push_back(std::move(text));
        return double(strings.size() - 1);
    }
    // args: pairs of (tag, payload) plus list words, already flattened; argc given.
    Builder& cmd(double kind, double name, double ident, double argc, std::vector<double> args = {}) {
        // argc is written as given and never compared with args, which lets tests build streams
        // whose count and contents disagree.
        words.insert(words.end(), {kind, name, ident, argc});
        words.insert(words.end(), args.begin(), args.end());
        return *this;
    }
    // Leaves the builder as it was, so a test can take a batch, append more commands and take
    // another.
    WidgetCanvasBatch batch() const { return WidgetCanvasBatch(words, strings); }
};

// Gives count arguments of two words each: numbers(2) is {0, 0, 0, 1}, meaning the numbers 0 and
// 1.
std::vector<double> numbers(int count) {
    std::vector<double> args;
    for (int i = 0; i < count; ++i) args.insert(args.end(), {0, double(i)});
    return args;
}

TEST(CanvasWords, CheckVocabularyAndValues) {
    struct Case {
        const char* label;
        std::function<void(Builder&)> build;
        bool passes;
    };
    // Many cases come in pairs on either side of a limit: 14 arguments for a method but 13 for a
    // path command, 16384 for a canvas side, 255 bytes for a colour and ids below 1e15. Infinity
    // is accepted as a property value but not as an ident or a size. The string list is examined
    // too, so the "ICON:x" entry fails the batch though no command refers to it.
    const Case cases[] = {
        {"fillRect with 14 numbers", [](Builder& b) { b.cmd(0, b.s("fillRect"), 0, 14, numbers(14)); }, true},
        {"fillRect with 15 numbers", [](Builder& b) { b.cmd(0, b.s("fillRect"), 0, 15, numbers(15)); }, false},
        {"unknown method", [](Builder& b) { b.cmd(0, b.s("fetch"), 0, 0); }, false},
        {"method without name", [](Builder& b) { b.cmd(0, -1, 0, 0); }, false},
        {"pc with 13 arguments", [](Builder& b) { b.cmd(6, b.s("arc"), 1, 13, numbers(13)); }, true},
        {"pc with 14 arguments", [](Builder& b) { b.cmd(6, b.s("arc"), 1, 14, numbers(14)); }, false},
        {"pc with infinite ident", [](Builder& b) { b.cmd(6, b.s("arc"), inf, 0); }, false},
        {"drawImage with a node", [](Builder& b) { b.cmd(0, b.s("drawImage"), 0, 1, {4, 3}); }, false},
        {"lineWidth number", [](Builder& b) { b.cmd(1, b.s("lineWidth"), 0, 1, {0, 2}); }, true},
        {"lineWidth infinity", [](Builder& b) { b.cmd(1, b.s("lineWidth"), 0, 1, {0, inf}); }, true},
        {"lineWidth list", [](Builder& b) { b.cmd(1, b.s("lineWidth"), 0, 1, {5, 0}); }, false},
        {"fillStyle gradient", [](Builder& b) { b.cmd(1, b.s("fillStyle"), 0, 1, {2, 3}); }, true},
        {"fillStyle unclean string", [](Builder& b) { b.cmd(1, b.s("fillStyle"), 0, 1, {1, b.s("a\"b")}); }, false},
        {"property with two values", [](Builder& b) { b.cmd(1, b.s("lineWidth"), 0, 2, numbers(2)); }, false},
        {"resize 16384 by 0", [](Builder& b) { b.cmd(2, -1, 0, 2, {0, 16384, 0, 0}); }, true},
        {"resize 16385", [](Builder& b) { b.cmd(2, -1, 0, 2, {0, 16385, 0, 1}); }, false},
        {"resize -1", [](Builder& b) { b.cmd(2, -1, 0, 2, {0, -1, 0, 1}); }, false},
        {"resize infinity", [](Builder& b) { b.cmd(2, -1, 0, 2, {0, inf, 0, 1}); }, false},
        {"resize with a name", [](Builder& b) { b.cmd(2, b.s("fill"), 0, 2, {0, 1, 0, 1}); }, false},
        {"colour stop of 255 bytes", [](Builder& b) { b.cmd(4, -1, 1, 2, {0, 0.5, 1, b.s(std::string(255, 'r'))}); }, true},
        {"colour stop of 256 bytes", [](Builder& b) { b.cmd(4, -1, 1, 2, {0, 0.5, 1, b.s(std::string(256, 'r'))}); }, false},
        {"colour stop with NaN offset", [](Builder& b) { b.cmd(4, -1, 1, 2, {0, nan, 1, b.s("red")}); }, false},
        {"new path from text", [](Builder& b) { b.cmd(5, -1, 2, 1, {1, b.s("M0 0")}); }, true},
        {"new path empty", [](Builder& b) { b.cmd(5, -1, 2, 1, {7, 0}); }, true},
        {"new path from number", [](Builder& b) { b.cmd(5, -1, 2, 1, {0, 0}); }, false},
        {"list of 4096", [](Builder& b) {
             // Starts with the list tag and length, then grows to 4098 words, filling the 4096
             // items with 1.0. The length word has to match the items added, or the stream would
             // be malformed instead of reaching the limit.
             std::vector<double> args{5, 4096};
             args.resize(args.size() + 4096, 1.0);
             b.cmd(0, b.s("setLineDash"), 0, 1, args);
         }, true},
        {"list of 4097", [](Builder& b) {
             std::vector<double> args{5, 4097};
             args.resize(args.size() + 4097, 1.0);
             b.cmd(0, b.s("setLineDash"), 0, 1, args);
         }, false},
        {"list with NaN", [](Builder& b) { b.cmd(0, b.s("setLineDash"), 0, 1, {5, 2, 1, nan}); }, false},
        {"gradient id 1e15", [](Builder& b) { b.cmd(0, b.s("fill"), 0, 1, {2, 1e15}); }, false},
        {"gradient id 1e15 - 1", [](Builder& b) { b.cmd(0, b.s("fill"), 0, 1, {2, 1e15 - 1}); }, true},
        {"path id 0.5", [](Builder& b) { b.cmd(0, b.s("fill"), 0, 1, {3, 0.5}); }, false},
        {"linear gradient", [](Builder& b) { b.cmd(3, b.s("linear"), 7, 4, numbers(4)); }, true},
        {"conic gradient", [](Builder& b) { b.cmd(3, b.s("conic"), 7, 4, numbers(4)); }, false},
        {"unused icon string", [](Builder& b) { b.s("ICON:x"); b.cmd(0, b.s("save"), 0, 0); }, false},
        {"malformed stream", [](Builder& b) { b.cmd(0, b.s("save"), 0, 1); }, false},
        {"no words", [](Builder&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Builder b;
        // Each case fills a fresh builder, so string indexes start again from zero.
        c.build(b);
        EXPECT_EQ(CanvasWords::check(b.batch()), c.passes);
    }
}

TEST(CanvasWords, CheckAllowsAtMost4000Commands) {
    Builder b;
    double save = b.s("save");
    for (int i = 0; i < 4000; ++i) b.cmd(0, save, 0, 0);
    // The commands share one string and have no arguments, so only their number can decide the
    // result.
    EXPECT_TRUE(CanvasWords::check(b.batch()));
    EXPECT_EQ(CanvasWords::commandCount(b.batch()), std::make_pair(int64_t(4000), false));
    b.cmd(0, save, 0, 0);
    EXPECT_FALSE(CanvasWords::check(b.batch()));
    // commandCount reports the true number past the limit that check enforces. The second member
    // of the pair tells whether the stream was malformed.
    EXPECT_EQ(CanvasWords::commandCount(b.batch()), std::make_pair(int64_t(4001), false));
}

TEST(CanvasWords, CommandCountOfMalformedStreamIsZero) {
    Builder b;
    b.cmd(0, b.s("fillRect"), 0, 2, {0, 1, 0});  // last payload word missing
    // A malformed stream counts as zero, and the flag is what separates it from the empty batch
    // below, which also counts as zero but is well formed.
    EXPECT_EQ(CanvasWords::commandCount(b.batch()), std::make_pair(int64_t(0), true));
    EXPECT_EQ(CanvasWords::commandCount(WidgetCanvasBatch()), std::make_pair(int64_t(0), false));
}

TEST(CanvasWords, CanvasSizesRecordResizes) {
    Builder b;
    b.cmd(2, -1, 0, 2, {0, 16384, 0, 0});           // 0: recorded
    // The walk has to step over both list items by their length. Otherwise it would read the 9s as
    // the next header and lose its place for all the resizes after it.
    b.cmd(0, b.s("fill"), 0, 1, {5, 2, 9, 9});      // 1: list skipped
    b.cmd(2, -1, 0, 2, {0, 16385, 0, 1});           // 2: too wide
    b.cmd(2, -1, 0, 2, {0, -1, 0, 1});              // 3: negative
    b.cmd(2, -1, 0, 2, {0, inf, 0, 1});             // 4: infinite
    b.cmd(2, -1, 0, 3, {0, 30, 0, 40, 6, 1});       // 5: extra argument still recorded
    b.cmd(2, -1, 0, 2, {1, 30, 0, 40});             // 6: first argument not a number
    // The header claims 65 arguments, one more than a command may have, so the valid resize after
    // it is not found. Sizes recorded before the fault are still returned.
    b.cmd(2, -1, 0, 65);                            // walk stops here
    b.cmd(2, -1, 0, 2, {0, 1, 0, 1});
    // Takes the bare words, since sizes need no strings.
    auto sizes = CanvasWords::canvasSizes(b.words);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], (CanvasResize{0, 0, 16384, 0}));
    // The index counts commands of every kind, not just resizes, so the second entry is 5 although
    // only one size was recorded before it.
    EXPECT_EQ(sizes[1].index, 5);
    EXPECT_EQ(sizes[1].width, 30);
    EXPECT_EQ(sizes[1].height, 40);
    // The offset points at the kind word of the command. Five commands of eight words come before
    // this one, so it is 40, and three words further on is the argument count, 3.
    EXPECT_EQ(b.words[size_t(sizes[1].offset)], 2);
    EXPECT_EQ(b.words[size_t(sizes[1].offset) + 3], 3);
}

TEST(CanvasWords, ComplexTextsPickComplexFillText) {
    Builder b;
    b.cmd(0, b.s("fillText"), 0, 3, {1, b.s("plain latin"), 0, 1, 0, 2});
    // Remembers where the next command will begin, to compare with the range reported for it.
    size_t thaiAt = b.words.size();
    b.cmd(0, b.s("strokeText"), 0, 3, {1, b.s("\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 \u0e04\u0e23\u0e31\u0e1a"), 0, 1, 0, 2});
    b.cmd(0, b.s("fillText"), 0, 1, {1, b.s("\u65e5\u672c")});
    auto entries = CanvasWords::complexTexts(b.batch());
    ASSERT_EQ(entries.size(), 2u);
    // The range covers the whole command: four header words and three arguments of two words make
    // ten. The Thai string has eleven characters but reports 2 units, so units is not the string's
    // length.
    EXPECT_EQ(entries[0], (CanvasWords::ComplexTextEntry{{thaiAt, thaiAt + 10}, 2}));
    EXPECT_EQ(entries[1].units, 2);

    Builder latin;
    latin.cmd(0, latin.s("fillText"), 0, 1, {1, latin.s("hello")});
    EXPECT_TRUE(CanvasWords::complexTexts(latin.batch()).empty());

    Builder noText;
    // The Japanese string is in the list, but no text command uses it, so it yields no entry.
    noText.s("\u65e5\u672c");
    noText.cmd(0, noText.s("save"), 0, 0);
    EXPECT_TRUE(CanvasWords::complexTexts(noText.batch()).empty());
}

// The id has leading zeros, which JSON does not allow in a number, so the tests can see that the
// digits are read as a value and written back as plain 7.
const char* const placeholder7 = R"({"op":"canvas","id":007,"bin":1})";

StagedCanvasBatches stagedBatches() {
    StagedCanvasBatches staged;
    staged[1] = WidgetCanvasBatch({0, 0, 0, 2, 0, 2, 0, 0.5}, {"fillRect"});
    staged[2] = WidgetCanvasBatch({0, -1, 0, 0}, {});
    staged[3] = WidgetCanvasBatch({0, 0, 0, 0}, {});  // malformed: no string 0
    return staged;
}

TEST(CanvasWords, ExpandsPlaceholders) {
    // One map serves all the cases. Batch 2 expands in both the duplicate and the mixed case, so
    // expansion must leave the map intact and track used keys only within a call.
    auto staged = stagedBatches();
    struct Case {
        const char* label;
        std::string in;
        std::string out;
    };
    // There are two ways to fail. Text that matches the placeholder form but has no usable batch
    // becomes "cmds":null, keeping the op and its id. Text that departs from the form, through a
    // space, an eleventh key digit or a missing end, is copied unchanged. A second use of a key is
    // also copied unchanged rather than expanded twice.
    const Case cases[] = {
        {"leading zeros", std::string("[") + placeholder7 + "]",
         R"([{"op":"canvas","id":7,"cmds":[["c","fillRect",2,0.5]]}])"},
        {"unstaged key", R"([{"op":"canvas","id":1,"bin":9}])", R"([{"op":"canvas","id":1,"cmds":null}])"},
        {"malformed batch", R"([{"op":"canvas","id":1,"bin":3}])", R"([{"op":"canvas","id":1,"cmds":null}])"},
        {"eleven key digits", R"([{"op":"canvas","id":1,"bin":00000000001}])",
         R"([{"op":"canvas","id":1,"bin":00000000001}])"},
        {"space after a colon", R"([{"op":"canvas","id": 1,"bin":1}])", R"([{"op":"canvas","id": 1,"bin":1}])"},
        {"duplicate key", R"([{"op":"canvas","id":1,"bin":2},{"op":"canvas","id":5,"bin":2}])",
         R"([{"op":"canvas","id":1,"cmds":[["c"]]},{"op":"canvas","id":5,"bin":2}])"},
        {"among other ops", R"([{"op":"rm","id":3},{"op":"canvas","id":10,"bin":2},{"op":"rm","id":4}])",
         R"([{"op":"rm","id":3},{"op":"canvas","id":10,"cmds":[["c"]]},{"op":"rm","id":4}])"},
        {"no placeholder", R"([{"op":"rm","id":3}])", R"([{"op":"rm","id":3}])"},
        {"cut short", R"({"op":"canvas","id":1,"bin":)", R"({"op":"canvas","id":1,"bin":)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CanvasWords::expandPlaceholders(c.in, staged), c.out);
    }
}

TEST(CanvasWords, CanvasOnlyBatches) {
    auto staged = stagedBatches();
    const std::string a = R"({"op":"canvas","id":4,"bin":1})";
    const std::string b = R"({"op":"canvas","id":5,"bin":2})";
    // The result pairs each id with its batch, in the order of the text.
    auto both = CanvasWords::canvasOnlyBatches("[" + a + "," + b + "]", staged);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[0].first, 4);
    EXPECT_EQ((*both)[0].second, staged[1]);
    EXPECT_EQ((*both)[1].first, 5);

    // It is all or nothing: one departure from a bracketed, comma-separated run of placeholders
    // gives no result, even if the other entries would match. Here that is a space after the
    // comma, then a repeated placeholder, a different op, a key with no batch, an empty map, a
    // leading space and an empty list.
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches("[" + a + ", " + b + "]", staged));
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches("[" + a + "," + a + "]", staged));
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches("[" + a + R"(,{"op":"rm","id":1}])", staged));
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches(R"([{"op":"canvas","id":4,"bin":9}])", staged));
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches("[" + a + "]", {}));
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches(" [" + a + "]", staged));
    EXPECT_FALSE(CanvasWords::canvasOnlyBatches("[]", staged));
}

TEST(CanvasWords, ScansPlaceholdersFromBraceToBrace) {
    // The two extra braces make the scanner try again at the next brace after a failed match, and
    // the x and the missing commas show that separators do not matter. Three placeholders are
    // present but two are found, because the middle one repeats key 1.
    std::string text = std::string("{{") + placeholder7 + R"(x{"op":"canvas","id":1,"bin":1}{"op":"canvas","id":2,"bin":3})";
    auto found = CanvasWords::placeholders(text);
    ASSERT_EQ(found.size(), 2u);
    // The range is half-open, starts at the placeholder's own brace at 2 and ends just past its
    // closing one. The id comes before the key.
    EXPECT_EQ(found[0], (CanvasWords::Placeholder{{2, 2 + std::string(placeholder7).size()}, 7, 1}));
    EXPECT_EQ(found[1].key, 3);
    EXPECT_EQ(found[1].range.upper, text.size());
}

}  // namespace
}  // namespace bw
