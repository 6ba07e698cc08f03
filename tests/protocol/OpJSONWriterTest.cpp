/*
 * Writes the same op as JSON along two paths and compares the texts: instruction words that
 * BinaryOps::decode reads and BinaryOps::writeOp writes, and a typed WidgetOp that writes itself.
 * The first table demands identical text, the second pins both texts where the forms differ. Batch
 * collects words and string bytes side by side, and since a reference word holds only a length,
 * strings must be added in the order in which the instructions use them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetOp.h"

namespace bw {
namespace {

// One-op binary batches: instruction words after the header, and the string bytes.
struct Batch {
    std::vector<int32_t> body;
    std::string bytes;

    // Appends an inline string and gives its reference word (its UTF-16 units).
    int32_t str(std::string_view s) {
        // Calls inside a braced list run from left to right, so the bytes land in the same order
        // as their reference words.
        bytes += s;
        int32_t units = 0;
        // Every byte that is not a UTF-8 continuation byte starts a character and counts one; a
        // lead byte from 0xF0 up counts one more, for the surrogate pair. So C3 A9 gives 1 and F0
        // 9F 98 80 gives 2.
        for (unsigned char c : s) units += ((c & 0xC0) != 0x80) + (c >= 0xF0);
        return units;
    }
};

// The op the batch decodes to, written as the binary path writes it.
std::string decodedAndWritten(const Batch& batch) {
    BinaryOpsPayload payload;
    payload.words = {BinaryOps::headerWord, 1};
    payload.words.insert(payload.words.end(), batch.body.begin(), batch.body.end());
    payload.strings.assign(batch.bytes.begin(), batch.bytes.end());
    // A new table for each call keeps names interned by one case out of the next.
    BinaryInternTable table;
    auto result = BinaryOps::decode(payload, table, nullptr);
    // Failure comes back as text that no op writes, so it shows up as a plain mismatch in the
    // comparison.
    if (!result || result->ops.size() != 1) return "decode failed";
    return BinaryOps::writeOp(result->ops[0], {}, false);
}

std::string written(const WidgetOp& op) {
    std::string out;
    op.write(out);
    return out;
}

TEST(OpJSONWriter, DecodedBinaryOpAndTypedOpWriteTheSameText) {
    struct Case {
        const char* name;
        Batch batch;
        WidgetOp op;
    };
    // Builds the batch in a callback because str has to change the same batch whose body is being
    // listed.
    auto make = [](auto build) {
        Batch b;
        build(b);
        return b;
    };
    // Holds 17 bytes but 14 UTF-16 units, so a decoder that took the reference word for a byte
    // count would cut it short.
    const std::string escaped = "a\"b\\c\nd\te\x1F\xC3\xA9\xF0\x9F\x98\x80/";
    // An insert lists its words in another order than makeInsert takes them: {7, 1, 2, 3} is
    // makeInsert(2, 1, 3), and a last word of 0 means that there is no node to insert before.
    const Case cases[] = {
        {"text", make([](Batch& b) { b.body = {2, 7, b.str("hi")}; }), WidgetOp::makeText(7, "hi")},
        {"text needing escapes", make([&](Batch& b) { b.body = {2, 7, b.str(escaped)}; }),
         WidgetOp::makeText(7, escaped)},
        {"character data", make([](Batch& b) { b.body = {4, 7, b.str("d")}; }), WidgetOp::makeData(7, "d")},
        {"attribute", make([](Batch& b) { b.body = {5, -7, b.str("href"), b.str("#x")}; }),
         WidgetOp::makeAttribute(-7, "href", "#x")},
        {"remove attribute", make([](Batch& b) { b.body = {6, 7, b.str("class")}; }),
         WidgetOp::makeRemoveAttribute(7, "class")},
        {"insert before", make([](Batch& b) { b.body = {7, 1, 2, 3}; }), WidgetOp::makeInsert(2, 1, 3)},
        {"insert at the end", make([](Batch& b) { b.body = {7, 1, 2, 0}; }), WidgetOp::makeInsert(2, 1, std::nullopt)},
        {"remove", make([](Batch& b) { b.body = {8, -3}; }), WidgetOp::makeRemove(-3)},
        {"important style", make([](Batch& b) { b.body = {9, 2, b.str("color"), b.str("red"), 1}; }),
         WidgetOp::makeStyle(2, "color", "red", true)},
        {"style with an interned name",
         make([](Batch& b) {
             // This instruction stores the name and yields no op, so the batch still decodes to
             // one. The style op then refers to the stored name as -1 instead of an inline length.
             b.body = {0, 0, b.str("color")};
             b.body.insert(b.body.end(), {9, 2, -1, b.str(""), 1});
         }),
         WidgetOp::makeStyle(2, "color", "", true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodedAndWritten(c.batch), written(c.op));
    }
}

// Where the two forms differ, each as its readers expect it.
TEST(OpJSONWriter, FormsDifferOnlyWhereStated) {
    struct Case {
        const char* name;
        Batch batch;
        WidgetOp op;
        const char* binary;
        const char* typed;
    };
    auto make = [](auto build) {
        Batch b;
        build(b);
        return b;
    };
    // Filled in by hand with its commands left unset, which the typed form writes as an empty list
    // and the binary form as null.
    WidgetOp canvasWithoutBatch;
    canvasWithoutBatch.kind = WidgetOp::Kind::canvas;
    canvasWithoutBatch.id = 3;
    // The binary form leaves out a false important flag and an empty attribute list, writes
    // attributes as an object rather than as pairs, and shortens the backspace escape. Neither
    // form escapes the line separator U+2028.
    const Case cases[] = {
        {"style not important", make([](Batch& b) { b.body = {9, 2, b.str("color"), b.str("red"), 0}; }),
         WidgetOp::makeStyle(2, "color", "red", false), R"({"op":"style","id":2,"name":"color","value":"red"})",
         R"({"op":"style","id":2,"name":"color","value":"red","important":false})"},
        {"element without attributes", make([](Batch& b) { b.body = {1, 4, b.str("svg"), 1, 0}; }),
         WidgetOp::makeElement(4, "svg", true, {}), R"({"op":"el","id":4,"tag":"svg","ns":"svg"})",
         R"({"op":"el","id":4,"tag":"svg","ns":"svg","attrs":[]})"},
        {"element with attributes",
         make([](Batch& b) { b.body = {1, 4, b.str("a"), 0, 2, b.str("href"), b.str("#"), b.str("id"), b.str("x")}; }),
         WidgetOp::makeElement(4, "a", false, {{"href", "#"}, {"id", "x"}}),
         R"({"op":"el","id":4,"tag":"a","attrs":{"href":"#","id":"x"}})",
         R"({"op":"el","id":4,"tag":"a","attrs":[["href","#"],["id","x"]]})"},
        {"canvas without commands", make([](Batch& b) { b.body = {10, 3, 9}; }), canvasWithoutBatch,
         R"({"op":"canvas","id":3,"cmds":null})", R"({"op":"canvas","id":3,"cmds":[]})"},
        {"backspace and line separator", make([](Batch& b) { b.body = {2, 1, b.str("\b\u2028")}; }),
         WidgetOp::makeText(1, "\b\u2028"), "{\"op\":\"text\",\"id\":1,\"data\":\"\\b\u2028\"}",
         R"({"op":"text","id":1,"data":"\u0008\u2028"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodedAndWritten(c.batch), c.binary);
        EXPECT_EQ(written(c.op), c.typed);
    }
}

}  // namespace
}  // namespace bw
