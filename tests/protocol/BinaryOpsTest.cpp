/*
 * Tests the decoder that turns a batch of 32-bit words and a shared run of string bytes into ops,
 * and the writer that turns ops into JSON. Stream builds well-formed batches and raw gives full
 * control over the words for broken ones; both feed BinaryOps::decode along with an intern table.
 * That table carries strings from one batch to the next, so tests that reuse a table depend on the
 * order of their decodes. A failed batch must leave the table as it was, while a successful one
 * commits its interned strings.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/validation/core/IconExpansion.h"

namespace bw {
namespace {

using Case = BinaryOps::Failure::Case;

int32_t utf16Units(std::string_view s) {
    int32_t units = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

// A stream under construction: instruction words after the header, and the string bytes.
struct Stream {
    std::vector<int32_t> body;
    std::string bytes;

    // Appends an inline string's bytes and gives its reference word.
    int32_t str(std::string_view s) {
        // The bytes are joined with no separator or length of their own, so the decoder finds
        // where a string ends only from the unit count in its reference word. Strings must
        // therefore be added in the order in which their words are read.
        bytes += s;
        return utf16Units(s);
    }
    // A braced list is evaluated from left to right, so str calls inside it append their bytes in
    // word order. Returning the stream lets instructions be chained, and each link is complete
    // before the arguments of the next are evaluated.
    Stream& w(std::initializer_list<int32_t> words) {
        body.insert(body.end(), words);
        return *this;
    }
    // The op count n goes into word 1 as given and is not derived from the body. Interning (0) and
    // reset (12) are not ops and must be left out of it: a batch that only interns uses
    // payload(0).
    BinaryOpsPayload payload(int32_t n) const {
        BinaryOpsPayload p;
        p.words = {BinaryOps::headerWord, n};
        p.words.insert(p.words.end(), body.begin(), body.end());
        p.strings.assign(bytes.begin(), bytes.end());
        return p;
    }
};

// Takes the words exactly as given, header and count included, so a test can get either of them
// wrong.
BinaryOpsPayload raw(std::vector<int32_t> words, std::string bytes = "") {
    BinaryOpsPayload p;
    p.words = std::move(words);
    p.strings.assign(bytes.begin(), bytes.end());
    return p;
}

constexpr int32_t H = BinaryOps::headerWord;

TEST(BinaryOps, HeaderOnlyBatchDecodesEmpty) {
    BinaryInternTable table;
    // Word 1 is 0 and no instruction follows, which is a valid batch that holds nothing and not a
    // truncated one.
    auto result = BinaryOps::decode(raw({H, 0}), table, nullptr);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ops.empty());
    EXPECT_FALSE(result->overflowed);
    EXPECT_EQ(result->count, 0);
}

TEST(BinaryOps, EveryFailureWithItsText) {
    // The payload is a function so that the very large ones, over eight million words or 64 MiB of
    // strings, are built only when their case runs.
    struct FailureCase {
        const char* label;
        std::function<BinaryOpsPayload()> payload;
        BinaryOps::Failure failure;
        const char* text;
    };
    const BinaryOps::Failure header{Case::header, 0}, truncated{Case::truncated, 0}, string{Case::string, 0},
        intern{Case::intern, 0}, count{Case::count, 0}, flags{Case::flags, 0}, json{Case::json, 0},
        canvasKey{Case::canvasKey, 0};
    // In these words a string reference of zero or more is the unit count of an inline string, and
    // a negative one names an interned entry: -1 is entry 0, -2 is entry 1. An inline string must
    // end on a character boundary, so one unit of a four-byte character fails. String bytes left
    // unread at the end fail too. An attribute count of 2 with three words left is a count
    // failure, not a truncation, since two pairs need four words.
    const FailureCase cases[] = {
        {"wrong header word", [] { return raw({0x42574F32, 0}); }, header, "header"},
        {"negative op count", [] { return raw({H, -1}); }, header, "header"},
        {"one word", [] { return raw({H}); }, header, "header"},
        {"too many words", [] { auto p = raw({H, 0}); p.words.resize(8'388'609, 8); return p; }, header, "header"},
        {"too many string bytes", [] { auto p = raw({H, 0}); p.strings.resize(67'108'865, 'a'); return p; }, header, "header"},
        {"text without its data word", [] { return raw({H, 1, 2, 5}); }, truncated, "truncated"},
        {"intern without its length", [] { return raw({H, 0, 0, 0}); }, truncated, "truncated"},
        {"style without its important word", [] { return raw({H, 1, 9, 1, 0, 0}); }, truncated, "truncated"},
        {"stray string byte", [] { return raw({H, 0}, "x"); }, string, "string"},
        {"inline string past the bytes", [] { return raw({H, 1, 2, 1, 3}, "ab"); }, string, "string"},
        {"over-long NUL", [] { return raw({H, 1, 2, 1, 1}, "\xC0\x80"); }, string, "string"},
        {"encoded surrogate", [] { return raw({H, 1, 2, 1, 1}, "\xED\xA0\x80"); }, string, "string"},
        {"half an astral character", [] { return raw({H, 1, 2, 1, 1}, "\xF0\x9F\x98\x80"); }, string, "string"},
        {"sequence cut at the end", [] { return raw({H, 1, 2, 1, 1}, "\xE2\x82"); }, string, "string"},
        {"above U+10FFFF", [] { return raw({H, 1, 2, 1, 2}, "\xF4\x90\x80\x80"); }, string, "string"},
        {"over-long form after a long ASCII run", [] { return raw({H, 1, 2, 1, 11}, "abcdefghij\xC0\x80"); }, string, "string"},
        {"stray continuation byte after a long ASCII run",
         [] { return raw({H, 1, 2, 1, 11}, "abcdefghij\x80"); }, string, "string"},
        {"half an astral character after a long ASCII run",
         [] { return raw({H, 1, 2, 1, 11}, "abcdefghij\xF0\x9F\x98\x80"); }, string, "string"},
        {"JSON op of negative length", [] { return raw({H, 1, 11, -1}); }, string, "string"},
        {"unread byte after a non-ASCII string", [] { return raw({H, 1, 2, 1, 1}, "\u00e9!"); }, string, "string"},
        {"reference to a missing entry", [] { return raw({H, 1, 2, 1, -2}); }, intern, "intern"},
        {"intern of 257 units", [] { return raw({H, 0, 0, 0, 257}, std::string(257, 'a')); }, intern, "intern"},
        {"intern of negative length", [] { return raw({H, 0, 0, 0, -1}); }, intern, "intern"},
        {"intern at a taken index", [] { return raw({H, 0, 0, 0, 0}); }, intern, "intern"},
        {"reset after an op", [] { return raw({H, 1, 8, 1, 12}); }, intern, "intern"},
        {"intern entry 4097",
         [] {
             Stream s;
             for (int32_t i = 0; i <= 4096; ++i) s.w({0, i, 0});
             return s.payload(0);
         },
         intern, "intern"},
        {"interned bytes over 1 MiB",
         [] {
             Stream s;
             std::string wide;
             for (int i = 0; i < 256; ++i) wide += "\u4e2d";  // 768 bytes
             for (int32_t i = 0; i < 1366; ++i) s.w({0, i, s.str(wide)});
             return s.payload(0);
         },
         intern, "intern"},
        {"op count above word 1", [] { return raw({H, 1}); }, count, "count"},
        {"op count below word 1", [] { return raw({H, 0, 8, 1}); }, count, "count"},
        {"attribute count beyond the words", [] { return raw({H, 1, 1, 1, 0, 0, 2, 0, 0, 0}); }, count, "count"},
        {"negative attribute count", [] { return raw({H, 1, 1, 1, 0, 0, -1}); }, count, "count"},
        {"element flags 2", [] { return raw({H, 1, 1, 1, 0, 2, 0}); }, flags, "flags"},
        {"style important 2", [] { return raw({H, 1, 9, 1, 0, 0, 2}); }, flags, "flags"},
        {"style important -1", [] { return raw({H, 1, 9, 1, 0, 0, -1}); }, flags, "flags"},
        {"JSON op that does not parse", [] { return raw({H, 1, 11, 1}, "{"); }, json, "json"},
        {"repeated canvas key", [] { return raw({H, 2, 10, 1, 5, 10, 2, 5}); }, canvasKey, "canvasKey"},
        {"opcode 13", [] { return raw({H, 0, 13}); }, BinaryOps::Failure{Case::opcode, 13}, "opcode(13)"},
        {"negative opcode", [] { return raw({H, 0, -7}); }, BinaryOps::Failure{Case::opcode, -7}, "opcode(-7)"},
    };

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        BinaryInternTable table;
        // The table starts with one entry so that the checks below can show a failed batch left it
        // alone. Index 0 is therefore taken from the start, and reference -2 names an entry that
        // does not exist.
        table.append({{"keep", 4}}, false);
        auto result = BinaryOps::decode(c.payload(), table, nullptr);
        ASSERT_FALSE(result);
        // The comparison covers the failure's number as well as its kind: an unknown opcode
        // reports its own value, such as -7, and the other kinds carry 0.
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_EQ(result.error().text(), c.text);
        // Nothing of a failed batch survives.
        EXPECT_EQ(table.strings(), (std::vector<BinaryString>{{"keep", 4}}));
        EXPECT_EQ(table.bytes(), 4u);
    }
}

TEST(BinaryOps, FailedBatchLeavesTheInternTable) {
    BinaryInternTable table;
    Stream first;
    // The second instruction is an element with id 1 whose tag is reference -1, the "div" interned
    // just before it, with no namespace flag and no attributes.
    first.w({0, 0, first.str("div")}).w({1, 1, -1, 0, 0});
    ASSERT_TRUE(BinaryOps::decode(first.payload(1), table, nullptr));

    // Resets, interns two strings and then fails.
    Stream failing;
    // The reset makes index 0 free again, so both interned strings are acceptable and the batch
    // gets as far as the unknown opcode 13. By then it has replaced the old contents from its own
    // point of view, which is what makes the unchanged table worth checking.
    failing.w({12}).w({0, 0, failing.str("a")}).w({0, 1, failing.str("b")}).w({13});
    ASSERT_FALSE(BinaryOps::decode(failing.payload(0), table, nullptr));
    EXPECT_EQ(table.strings(), (std::vector<BinaryString>{{"div", 3}}));

    // The next batch sees only what succeeded: entry 0 is "div" and entry 1 does not exist.
    auto ok = BinaryOps::decode(raw({H, 1, 2, 7, -1}), table, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ops[0], (BinaryOp{BinaryOp::Text{7, {"div", 3}}}));
    EXPECT_FALSE(BinaryOps::decode(raw({H, 1, 2, 7, -2}), table, nullptr));
}

TEST(BinaryOps, InternTableAcrossBatches) {
    BinaryInternTable table;
    Stream a;
    a.w({0, 0, a.str("span")});
    ASSERT_TRUE(BinaryOps::decode(a.payload(0), table, nullptr));
    EXPECT_EQ(table.strings().size(), 1u);

    // Index 0 is taken now.
    Stream again;
    again.w({0, 0, again.str("p")});
    EXPECT_EQ(BinaryOps::decode(again.payload(0), table, nullptr).error().kind, Case::intern);

    // Index 1 is next; a reference to it within the same batch works.
    Stream next;
    // Indexes are handed out in sequence, so after "span" at 0 the next string has to say 1. The
    // text op's -2 then names that new entry before the batch has been committed.
    next.w({0, 1, next.str("p")}).w({2, 1, -2});
    auto r = BinaryOps::decode(next.payload(1), table, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ops[0], (BinaryOp{BinaryOp::Text{1, {"p", 1}}}));
    // 4 bytes for "span" and 1 for "p".
    EXPECT_EQ(table.bytes(), 5u);

    // A reset frees index 0 again, and references see only this batch's entries.
    EXPECT_FALSE(BinaryOps::decode(raw({H, 1, 12, 2, 1, -1}), table, nullptr));
    Stream reset;
    reset.w({12}).w({0, 0, reset.str("li")}).w({2, 1, -1});
    r = BinaryOps::decode(reset.payload(1), table, nullptr);
    // The reset drops the 5 bytes held before, so the committed table holds only "li" and its 2
    // bytes.
    ASSERT_TRUE(r);
    EXPECT_EQ(table.strings(), (std::vector<BinaryString>{{"li", 2}}));
    EXPECT_EQ(table.bytes(), 2u);
}

TEST(BinaryOps, InternedBytesCountTheCommittedTable) {
    std::string wide;
    // 256 characters of three bytes each: 256 units, but 768 bytes. The table's total is counted
    // in bytes.
    for (int i = 0; i < 256; ++i) wide += "\u4e2d";
    BinaryInternTable table;
    Stream big;
    // 1365 entries of 768 bytes come to 1,048,320 bytes, which is 256 short of 1 MiB.
    for (int32_t i = 0; i < 1365; ++i) big.w({0, i, big.str(wide)});
    ASSERT_TRUE(BinaryOps::decode(big.payload(0), table, nullptr));
    ASSERT_EQ(table.bytes(), 1365u * 768u);

    Stream fill;
    fill.w({0, 1365, fill.str(std::string(256, 'a'))});  // exactly 1 MiB in all
    ASSERT_TRUE(BinaryOps::decode(fill.payload(0), table, nullptr));
    EXPECT_EQ(table.bytes(), 1'048'576u);

    Stream over;
    // The table is exactly full, so a single byte more must fail although this batch is tiny by
    // itself: the limit applies to the committed bytes and the new ones together.
    over.w({0, 1366, over.str("x")});
    EXPECT_EQ(BinaryOps::decode(over.payload(0), table, nullptr).error().kind, Case::intern);
    Stream afterReset;
    afterReset.w({12}).w({0, 0, afterReset.str("x")});
    EXPECT_TRUE(BinaryOps::decode(afterReset.payload(0), table, nullptr));
    // The reset gives back the whole byte budget, not just the indexes, so the total restarts from
    // the one new byte.
    EXPECT_EQ(table.bytes(), 1u);
}

// One 256-byte entry named by every attribute of an element: the copies the held ops would make are
// budgeted like the inline bytes, so a small batch cannot decode to gigabytes.
TEST(BinaryOps, ReferencesToInternedEntriesHaveABudget) {
    // Builds one element whose attribute names and values are all reference -1. A pair costs two
    // words in the batch but stands for 2 × 256 = 512 bytes once the strings are copied into the
    // op.
    const auto element = [](int32_t pairs) {
        Stream s;
        s.w({0, 0, s.str(std::string(256, 'a'))});
        s.w({1, 1, s.str("div"), 0, pairs});
        s.body.insert(s.body.end(), size_t(pairs) * 2, -1);
        return s.payload(1);
    };
    // The largest number of pairs whose 512 bytes each still fit in the budget. One pair more has
    // to fail below.
    const int32_t atLimit = int32_t(BinaryOps::maxReferencedBytes / 512);
    BinaryInternTable table;
    auto result = BinaryOps::decode(element(atLimit), table, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<BinaryOp::Element>(result->ops.at(0).op).attributes.size(), size_t(atLimit));

    BinaryInternTable fresh;
    auto over = BinaryOps::decode(element(atLimit + 1), fresh, nullptr);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Case::intern);
    // The 256-byte entry was acceptable by itself, but it is undone with the rest of the batch.
    // The table is still empty, so the next batch can intern at index 0.
    EXPECT_TRUE(fresh.strings().empty());

    // Ops dropped past the op limit hold nothing, so they spend no budget.
    Stream many;
    many.w({0, 0, many.str(std::string(256, 'b'))});
    // Above the 200,000 ops a batch may keep. At 256 bytes each, these texts would stand for
    // 69,120,000 bytes if they were held.
    const int32_t n = 270'000;
    for (int32_t i = 0; i < n; ++i) many.w({2, i, -1});
    auto dropped = BinaryOps::decode(many.payload(n), fresh, nullptr);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->overflowed);
}

TEST(BinaryOps, OverflowDropsOpsButValidatesAndCommits) {
    // One more than the limit. Going over it drops every op and not just the last one, while count
    // still reports how many were sent and the interned string is still committed.
    const int32_t n = 200'001;
    Stream s;
    s.w({0, 0, s.str("kept")});
    // Each removal takes two words, its opcode and an id; the extra room covers the interning
    // instruction.
    s.body.reserve(size_t(n) * 2 + 8);
    for (int32_t i = 0; i < n; ++i) s.w({8, i});
    BinaryInternTable table;
    auto result = BinaryOps::decode(s.payload(n), table, nullptr);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->overflowed);
    EXPECT_TRUE(result->ops.empty());
    EXPECT_EQ(result->count, n);
    EXPECT_EQ(table.strings().size(), 1u);

    // Exactly the limit keeps every op.
    Stream limit;
    for (int32_t i = 0; i < 200'000; ++i) limit.w({8, i});
    result = BinaryOps::decode(limit.payload(200'000), table, nullptr);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->overflowed);
    EXPECT_EQ(result->ops.size(), 200'000u);

    // An overflowed batch still fails on a later fault.
    s.w({13});
    EXPECT_FALSE(BinaryOps::decode(s.payload(n), table, nullptr));
}

TEST(BinaryOps, ReadsStringsByUtf16Units) {
    BinaryInternTable table;
    Stream s;
    // The emoji is one character but two units, so its reference word is 2. All the strings of
    // this batch share one run of bytes, so misjudging the end of one would shift those after it.
    s.w({2, 1, s.str("\U0001F600")})
        .w({2, 2, 0})
        .w({5, 3, s.str("h\u00e9"), s.str("\u4e2d\u6587")})
        .w({2, 4, s.str("ascii")})
        // ASCII runs longer than a word, ending at a string's end or at a non-ASCII character.
        .w({2, 5, s.str("abcdefghij\u00e9klmnopqrstu")})
        .w({2, 6, s.str("0123456789abcdef")})
        .w({2, 7, s.str("\u4e2dabcdefghijklmnop\U0001F600")});
    auto r = BinaryOps::decode(s.payload(7), table, nullptr);
    ASSERT_TRUE(r);
    // 10 letters, 1 for the accented character and 11 letters make 22 units. Two ops further on, 1
    // for the first character, 16 letters and 2 for the emoji make 19.
    EXPECT_EQ(r->ops[4], (BinaryOp{BinaryOp::Text{5, {"abcdefghij\u00e9klmnopqrstu", 22}}}));
    EXPECT_EQ(r->ops[5], (BinaryOp{BinaryOp::Text{6, {"0123456789abcdef", 16}}}));
    EXPECT_EQ(r->ops[6], (BinaryOp{BinaryOp::Text{7, {"\u4e2dabcdefghijklmnop\U0001F600", 19}}}));
    EXPECT_EQ(r->ops[0], (BinaryOp{BinaryOp::Text{1, {"\U0001F600", 2}}}));
    EXPECT_EQ(r->ops[1], (BinaryOp{BinaryOp::Text{2, {"", 0}}}));
    EXPECT_EQ(r->ops[2], (BinaryOp{BinaryOp::Attribute{3, {"h\u00e9", 2}, {"\u4e2d\u6587", 2}}}));
    EXPECT_EQ(r->ops[3], (BinaryOp{BinaryOp::Text{4, {"ascii", 5}}}));
}

TEST(BinaryOps, DecodesEveryOp) {
    BinaryInternTable table;
    Stream s;
    s.w({0, 0, s.str("class")});
    // Words in order: opcode, id, tag, namespace flag, number of pairs, then name and value for
    // each pair. The first name is -1, the interned "class", so this element mixes interned and
    // inline strings.
    s.w({1, 1, s.str("svg"), 1, 2, -1, s.str("a"), s.str("id"), s.str("b")});
    s.w({3, 2, s.str("note")}).w({4, 3, s.str("d")}).w({6, 4, -1});
    // Ids use the full signed 32-bit range. The smallest value is written as a subtraction because
    // 2147483648 does not fit in an int and negating it would give a wider type, which the braced
    // list would not take as a plain int.
    s.w({7, 1, 2, 0}).w({7, -5, 2147483647, -2147483647 - 1});
    s.w({9, 5, s.str("color"), s.str("red"), 1}).w({10, 6, -9});
    // A JSON op is only its opcode and the length of its text. There is no table reference here,
    // which is why a negative length is a string failure.
    s.w({11, s.str(R"({"op":"x","n":[1,2]})")});
    // Nine ops: the interning instruction at the start is not counted.
    auto r = BinaryOps::decode(s.payload(9), table, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ops.size(), 9u);
    EXPECT_EQ(r->ops[0], (BinaryOp{BinaryOp::Element{1, {"svg", 3}, true, {{{"class", 5}, {"a", 1}}, {{"id", 2}, {"b", 1}}}}}));
    EXPECT_EQ(r->ops[1], (BinaryOp{BinaryOp::Comment{2, {"note", 4}}}));
    EXPECT_EQ(r->ops[2], (BinaryOp{BinaryOp::Data{3, {"d", 1}}}));
    EXPECT_EQ(r->ops[3], (BinaryOp{BinaryOp::RemoveAttribute{4, {"class", 5}}}));
    EXPECT_EQ(r->ops[4], (BinaryOp{BinaryOp::Insert{1, 2, 0}}));
    EXPECT_EQ(r->ops[5], (BinaryOp{BinaryOp::Insert{-5, 2147483647, -2147483648LL}}));
    EXPECT_EQ(r->ops[6], (BinaryOp{BinaryOp::Style{5, {"color", 5}, {"red", 3}, true}}));
    EXPECT_EQ(r->ops[7], (BinaryOp{BinaryOp::Canvas{6, -9}}));
    EXPECT_EQ(r->ops[8], (BinaryOp{BinaryOp::Json{*JSONValue::parse(R"({"op":"x","n":[1,2]})")}}));

    // The written ops are valid JSON.
    auto text = BinaryOps::opsJSON(r->ops, {}, true);
    auto parsed = JSONValue::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->asArray()->size(), 9u);
}

TEST(BinaryOps, SameCanvasKeyInTwoBatches) {
    BinaryInternTable table;
    // The third word of a canvas op is its key, here 5. Keys must be unique within a batch only,
    // so using it again in the next one is allowed.
    EXPECT_TRUE(BinaryOps::decode(raw({H, 1, 10, 1, 5}), table, nullptr));
    EXPECT_TRUE(BinaryOps::decode(raw({H, 1, 10, 1, 5}), table, nullptr));
}

TEST(BinaryOps, OrdersAttributesAsAnObjectWould) {
    using List = BinaryOp::AttributeList;
    auto list = [](std::vector<std::pair<std::string, std::string>> pairs) {
        List out;
        for (auto& [n, v] : pairs) out.push_back({{n, utf16Units(n)}, {v, utf16Units(v)}});
        return out;
    };
    // Names that are array indexes come first in numeric order, so "2" goes before "10". The
    // others keep the order of their first appearance, and a repeated name keeps its first place
    // but takes its last value: b stays ahead of a and ends as "3".
    EXPECT_EQ(BinaryOps::orderedAttributes(list({{"b", "1"}, {"a", "2"}, {"b", "3"}, {"10", "x"}, {"2", "y"}})),
              list({{"2", "y"}, {"10", "x"}, {"b", "3"}, {"a", "2"}}));
    // "01" is not the canonical form of a number, so it is an ordinary name and stays where it
    // was.
    EXPECT_EQ(BinaryOps::orderedAttributes(list({{"z", "1"}, {"01", "2"}, {"a", "3"}})),
              list({{"z", "1"}, {"01", "2"}, {"a", "3"}}));
    // The largest array index is 4294967294. One more is an ordinary name, so it stays behind "x".
    EXPECT_EQ(BinaryOps::orderedAttributes(list({{"x", "1"}, {"4294967295", "2"}, {"4294967294", "3"}, {"0", "4"}})),
              list({{"0", "4"}, {"4294967294", "3"}, {"x", "1"}, {"4294967295", "2"}}));
    List many;
    // 20 attributes over 12 names: k0 to k7 appear twice and k8 to k11 once. So k0 ends with the
    // value from i = 12, while k11 keeps the one from i = 11.
    for (int i = 0; i < 20; ++i) many.push_back({{"k" + std::to_string(i % 12), 3}, {std::to_string(i), 2}});
    List ordered = BinaryOps::orderedAttributes(many);
    ASSERT_EQ(ordered.size(), 12u);
    EXPECT_EQ(ordered[0].first.s, "k0");
    EXPECT_EQ(ordered[0].second.s, "12");
    EXPECT_EQ(ordered[11].second.s, "11");
}

TEST(BinaryOps, WritesOps) {
    // Two staged batches: key 4 can be written as commands, key 5 cannot. Key 6, used below, is
    // not staged at all; it is written with null commands just like key 5.
    StagedCanvasBatches staged{{4, WidgetCanvasBatch({0, 0, 0, 1, 0, 3}, {"lineTo"})},
                               {5, WidgetCanvasBatch({0, 9, 0, 0}, {})}};
    auto bs = [](std::string s) { return BinaryString{s, utf16Units(s)}; };
    struct WriteCase {
        BinaryOp op;
        bool placeholders;
        const char* json;
    };
    // Optional members are left out when they say nothing: no "ns" without the flag, no "attrs"
    // for an empty list, no "important" when false. An insert before id 0 is written as null,
    // while -1 is a real id and stays a number. The JSON op shows that object members are
    // reordered too, with "2" ahead of "b". U+2028 is written as it is, unlike the quote and the
    // backspace, which are escaped.
    const WriteCase cases[] = {
        {{BinaryOp::Element{1, bs("p"), false,
                            {{bs("b"), bs("1")}, {bs("a"), bs("2")}, {bs("b"), bs("3")}, {bs("10"), bs("x")}, {bs("2"), bs("y")}}}},
         true, R"({"op":"el","id":1,"tag":"p","attrs":{"2":"y","10":"x","b":"3","a":"2"}})"},
        {{BinaryOp::Element{1, bs("svg"), true, {}}}, true, R"({"op":"el","id":1,"tag":"svg","ns":"svg"})"},
        {{BinaryOp::Text{2, bs("a\"\b\u2028")}}, true, "{\"op\":\"text\",\"id\":2,\"data\":\"a\\\"\\b\u2028\"}"},
        {{BinaryOp::Comment{2, bs("c")}}, true, R"({"op":"comment","id":2,"data":"c"})"},
        {{BinaryOp::Data{2, bs("d")}}, true, R"({"op":"data","id":2,"data":"d"})"},
        {{BinaryOp::Attribute{2, bs("n"), bs("v")}}, true, R"({"op":"attr","id":2,"name":"n","value":"v"})"},
        {{BinaryOp::RemoveAttribute{2, bs("n")}}, true, R"({"op":"rattr","id":2,"name":"n"})"},
        {{BinaryOp::Insert{1, 2, 0}}, true, R"({"op":"ins","parent":1,"id":2,"before":null})"},
        {{BinaryOp::Insert{1, 2, -1}}, true, R"({"op":"ins","parent":1,"id":2,"before":-1})"},
        {{BinaryOp::Remove{-3}}, true, R"({"op":"rm","id":-3})"},
        {{BinaryOp::Style{2, bs("color"), bs("red"), false}}, true, R"({"op":"style","id":2,"name":"color","value":"red"})"},
        {{BinaryOp::Style{2, bs("color"), bs("red"), true}}, true,
         R"({"op":"style","id":2,"name":"color","value":"red","important":true})"},
        {{BinaryOp::Canvas{3, 4}}, true, R"({"op":"canvas","id":3,"bin":4})"},
        {{BinaryOp::Canvas{3, 4}}, false, R"({"op":"canvas","id":3,"cmds":[["c","lineTo",3]]})"},
        {{BinaryOp::Canvas{3, 5}}, false, R"({"op":"canvas","id":3,"cmds":null})"},
        {{BinaryOp::Canvas{3, 6}}, false, R"({"op":"canvas","id":3,"cmds":null})"},
        {{BinaryOp::Json{*JSONValue::parse(R"({"b":1,"2":[true,null]})")}}, true, R"({"2":[true,null],"b":1})"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(BinaryOps::writeOp(c.op, staged, c.placeholders), c.json);
    }
    EXPECT_EQ(BinaryOps::opsJSON({}, staged, true), "[]");
    // The indexes pick the removal and the insert with a null "before" from the table above, so
    // adding a case ahead of them means changing these numbers.
    EXPECT_EQ(BinaryOps::opsJSON({cases[9].op, cases[7].op}, staged, true),
              R"([{"op":"rm","id":-3},{"op":"ins","parent":1,"id":2,"before":null}])");
}

// Records every call and expands the one icon it knows.
class FakeIcons : public IconExpansion {
public:
    // The string offered for expansion, with the context it came from; no context is recorded as
    // nullopt. Own copies are stored because the hook receives views.
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    std::vector<std::string> texts;

    std::optional<std::string> expandAttribute(std::string_view value, std::optional<std::string_view> name) override {
        calls.emplace_back(std::string(value), name ? std::optional<std::string>(std::string(*name)) : std::nullopt);
        // Only an exact match is expanded. Returning nullopt leaves the string as it was.
        if (value == "icon:star") return std::string("url(\u2605)");
        return std::nullopt;
    }
    std::string expandText(std::string text) override {
        texts.push_back(text);
        // The text is a whole JSON document, so the icon is searched for inside it and just its 9
        // characters are replaced.
        auto at = text.find("icon:star");
        if (at != std::string::npos) text.replace(at, 9, "STAR");
        return text;
    }
};

TEST(BinaryOps, IconHookSeesEveryUsedStringWithItsContext) {
    FakeIcons icons;
    BinaryInternTable table;
    Stream s;
    s.w({0, 0, s.str("icon:star")});
    s.w({1, 1, s.str("img"), 0, 1, s.str("src"), -1});
    s.w({2, 2, s.str("t")}).w({3, 3, s.str("c")}).w({4, 4, s.str("d")});
    s.w({5, 5, s.str("alt"), -1}).w({6, 5, s.str("alt")}).w({9, 5, s.str("mask"), -1, 0});
    s.w({11, s.str(R"({"op":"x","v":"icon:star"})")});
    auto r = BinaryOps::decode(s.payload(8), table, &icons);
    ASSERT_TRUE(r);
    using Call = std::pair<std::string, std::optional<std::string>>;
    // Calls come in op order, name before value. An element's attribute name arrives without a
    // context and its value with the attribute's name, here "src"; in the attribute and style ops
    // the contexts are the fixed words "name" and "value". Interned strings are offered at each
    // use, so "icon:star" appears three times.
    EXPECT_EQ(icons.calls, (std::vector<Call>{{"img", "tag"},
                                              {"src", std::nullopt},
                                              {"icon:star", "src"},
                                              {"t", "data"},
                                              {"c", "data"},
                                              {"d", "data"},
                                              {"alt", "name"},
                                              {"icon:star", "value"},
                                              {"alt", "name"},
                                              {"mask", "name"},
                                              {"icon:star", "value"}}));
    // The JSON op goes through expandText once, as its complete source text, and not string by
    // string.
    EXPECT_EQ(icons.texts, (std::vector<std::string>{R"({"op":"x","v":"icon:star"})"}));
    const auto& element = std::get<BinaryOp::Element>(r->ops[0].op);
    // The unit count is worked out again after expansion: "url(", the star and ")" make 6, where
    // the original string had 9.
    EXPECT_EQ(element.attributes[0].second, (BinaryString{"url(\u2605)", 6}));
    EXPECT_EQ(std::get<BinaryOp::Json>(r->ops[7].op).value, *JSONValue::parse(R"({"op":"x","v":"STAR"})"));
    // The interned entry itself stays as it was sent.
    EXPECT_EQ(table.strings()[0].s, "icon:star");

    // A batch whose bytes do not mention an icon skips the hook, even for an interned icon.
    icons.calls.clear();
    // The text op refers to the interned icon string, but the batch carries no string bytes of its
    // own.
    ASSERT_TRUE(BinaryOps::decode(raw({H, 1, 2, 1, -1}), table, &icons));
    EXPECT_TRUE(icons.calls.empty());
}

TEST(BinaryOps, MentionsIcon) {
    struct MentionCase {
        std::string_view bytes;
        bool mentions;
    };
    // Letter case is ignored, but the colon must follow "icon" directly, and earlier colons do not
    // end the search. The last case gives its length explicitly so that the NUL and the colon
    // after it belong to the view.
    const MentionCase cases[] = {
        {"icon:", true},   {"ICON:", true},   {"x IcOn:y", true}, {"a:b:icon:", true}, {"icon", false},
        {":icon", false},  {"icon;", false},  {"icons:", false},  {"con:", false},     {"", false},
        {std::string_view("icon\0:", 6), false},
    };
    for (const MentionCase& c : cases) EXPECT_EQ(IconExpansion::mentionsIcon(c.bytes), c.mentions) << c.bytes;
}

}  // namespace
}  // namespace bw
