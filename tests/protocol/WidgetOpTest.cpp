/*
 * Checks the widget operation record in both directions: JSON objects are read into a WidgetOp,
 * and records are written back as text. An object that fits a record kind becomes a typed record,
 * while one that does not fit is kept whole in fields under Kind::other, so that it can still be
 * written out unchanged. The reading tests go through readOp and asJson; the later ones build
 * records with the make functions and pin the exact text. Canvas batches are also written through
 * CanvasWords and BinaryOps, whose number text differs on purpose. The tests share no state.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/protocol/WidgetOp.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {
namespace {

// Parses one object and reads it as a record. Input that does not parse, or is not an object,
// fails the test but still yields a record read from an empty object, which has Kind::other, so
// callers never dereference an empty value.
WidgetOp readOp(std::string_view json) {
    auto value = JSONValue::parse(json);
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_TRUE(value && value->asObject()) << json;
    return WidgetOp::read(value && value->asObject() ? *value->asObject() : JSONObject());
}

// The writer takes a list, so a single record comes out as a one-element array. That is why the
// expected texts carry outer brackets.
std::string asJson(const WidgetOp& op) { return WidgetOp::json({op}); }

// Ids of style ops are converted loosely and cut towards zero: 2.7 gives 2, -3.9 gives -3 and true
// gives 1. A missing value becomes "" and a missing important becomes false. Members are written
// in a fixed order whatever the input order, so an insert puts parent before id. Element
// attributes keep their order and their duplicates, as the two "b" entries show.
TEST(WidgetOp, ReadsModelledObjects) {
    struct Case {
        const char* in;
        WidgetOp::Kind kind;
        const char* out;  // op JSON of the record
    };
    const Case cases[] = {
        {R"({"op":"style","id":2.7,"name":"color"})", WidgetOp::Kind::style,
         R"([{"op":"style","id":2,"name":"color","value":"","important":false}])"},
        {R"({"op":"style","id":true,"name":"a","value":"b","important":true})", WidgetOp::Kind::style,
         R"([{"op":"style","id":1,"name":"a","value":"b","important":true}])"},
        {R"({"op":"style","id":-3.9,"name":"a","x":1,"y":2})", WidgetOp::Kind::style,
         R"([{"op":"style","id":-3,"name":"a","value":"","important":false}])"},
        {R"({"op":"text","id":1,"data":"x"})", WidgetOp::Kind::text, R"([{"op":"text","id":1,"data":"x"}])"},
        {R"({"op":"data","id":1,"data":"y"})", WidgetOp::Kind::data, R"([{"op":"data","id":1,"data":"y"}])"},
        {R"({"op":"rm","id":9007199254740991})", WidgetOp::Kind::remove, R"([{"op":"rm","id":9007199254740991}])"},
        {R"({"op":"ins","id":2,"parent":1,"before":null})", WidgetOp::Kind::insert,
         R"([{"op":"ins","parent":1,"id":2,"before":null}])"},
        {R"({"before":3,"op":"ins","id":2,"parent":1})", WidgetOp::Kind::insert,
         R"([{"op":"ins","parent":1,"id":2,"before":3}])"},
        {R"({"op":"rattr","id":1,"name":"class"})", WidgetOp::Kind::removeAttribute,
         R"([{"op":"rattr","id":1,"name":"class"}])"},
        {R"({"op":"attr","id":1,"name":"class","value":"a"})", WidgetOp::Kind::attribute,
         R"([{"op":"attr","id":1,"name":"class","value":"a"}])"},
        {R"({"op":"css","id":1,"text":"p{}"})", WidgetOp::Kind::css, R"([{"op":"css","id":1,"text":"p{}"}])"},
        {R"({"op":"el","id":1,"tag":"div","attrs":[]})", WidgetOp::Kind::element,
         R"([{"op":"el","id":1,"tag":"div","attrs":[]}])"},
        {R"({"op":"el","id":1,"tag":"svg","ns":"svg","attrs":[["b","1"],["a","2"],["b","3"]],"adopt":"body"})",
         WidgetOp::Kind::element,
         R"([{"op":"el","id":1,"tag":"svg","ns":"svg","attrs":[["b","1"],["a","2"],["b","3"]],"adopt":"body"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        WidgetOp op = readOp(c.in);
        EXPECT_EQ(op.kind, c.kind);
        EXPECT_EQ(asJson(op), c.out);
        // The written object reads back as the same record.
        auto again = JSONValue::parse(c.out);
        // Must stop here on failure, since the next line dereferences the parsed value.
        ASSERT_TRUE(again);
        // Takes the single element of the written array and compares the whole record. The written
        // form is therefore stable: an id of 2.7 becomes 2 on the first read and stays 2 on the
        // second.
        EXPECT_EQ(WidgetOp::read(*(*again->asArray())[0].asObject()), op);
    }
}

// Near misses of the typed kinds. A text op with id 2.7 is not typed although a style op with that
// id is, and an insert without "before" differs from one with "before":null. For rm,
// 9007199254740992 (2^53) is one past the largest id accepted above. Attributes must be pairs of
// strings, and "HTML" is not taken for "html". A canvas op given as JSON also stays untyped.
TEST(WidgetOp, UnmodelledObjectsTravelWhole) {
    const char* cases[] = {
        R"({"op":"text","id":1,"data":"x","extra":true})",
        R"({"op":"ins","id":2,"parent":1})",
        R"({"op":"text","id":2.7,"data":"x"})",
        R"({"op":"rm","id":9007199254740992})",
        R"({"op":"rm","id":true})",
        R"({"op":"el","id":1,"tag":"p","ns":"html","attrs":[]})",
        R"({"op":"el","id":1,"tag":"p","adopt":"HTML","attrs":[]})",
        R"({"op":"el","id":1,"tag":"p","attrs":[["a","b","c"]]})",
        R"({"op":"el","id":1,"tag":"p","attrs":[["a",1]]})",
        R"({"op":"el","id":1,"tag":"p","attrs":{}})",
        R"({"op":"canvas","id":3,"cmds":[]})",
        R"({"op":"style","id":"1","name":"a"})",
        R"({"op":"style","id":1,"name":"a","value":2})",
        R"({"op":"style","id":1,"name":"a","important":1})",
        R"({"op":"style","id":1,"name":"a","value":"","important":false,"x":1})",
        R"({"op":"frob","id":4})",
        R"({"id":4})",
    };
    for (const char* in : cases) {
        SCOPED_TRACE(in);
        WidgetOp op = readOp(in);
        EXPECT_EQ(op.kind, WidgetOp::Kind::other);
        // A record of this kind without fields is written as null, so the comparison below would
        // have nothing to compare.
        ASSERT_TRUE(op.fields);
        auto back = JSONValue::parse(asJson(op));
        ASSERT_TRUE(back);
        // Compared as parsed values and not as text, so the spelling of the written JSON is not
        // pinned here.
        EXPECT_EQ((*back->asArray())[0], *JSONValue::parse(in));
    }
    // An untyped record still offers an id as a best effort. The fraction is cut (2.7 gives 2), a
    // string such as "4" gives 0, and true gives 1.
    EXPECT_EQ(readOp(R"({"op":"text","id":2.7,"data":"x"})").id, 2);
    EXPECT_EQ(readOp(R"({"op":"frob","id":"4"})").id, 0);
    // 1e300 is far outside the int64_t range, where a plain C++ cast from double is undefined, so
    // the result is held at the nearest limit.
    EXPECT_EQ(readOp(R"({"op":"frob","id":1e300})").id, INT64_MAX);
    EXPECT_EQ(readOp(R"({"op":"frob","id":-1e300})").id, INT64_MIN);
    EXPECT_EQ(readOp(R"({"op":"frob","id":true})").id, 1);
    // op() returns the member's text only when it is a string; a number gives no name at all, not
    // "1".
    EXPECT_EQ(readOp(R"({"op":"frob"})").op(), "frob");
    EXPECT_EQ(readOp(R"({"op":1})").op(), std::nullopt);
    EXPECT_EQ(readOp("{}").kind, WidgetOp::Kind::other);
}

// A record that cannot be written takes its place in the array as null, so the surrounding JSON
// stays valid. An empty list gives an empty array, not null.
TEST(WidgetOp, WritesOtherWithoutJsonFormAsNull) {
    WidgetOp bare;
    EXPECT_EQ(WidgetOp::json({bare}), "[null]");
    // 1e400 is above the largest double, about 1.8e308. The parser accepts the object, as readOp
    // checks, but one number without a JSON form turns the whole op into null.
    EXPECT_EQ(asJson(readOp(R"({"op":"x","v":[1e400]})")), "[null]");
    EXPECT_EQ(WidgetOp::json({}), "[]");
}

TEST(WidgetOp, StringRule) {
    WidgetOp op = WidgetOp::makeStyle(1, "x", std::string("a\u2028b\u2029\tc\"\\/\x7f\x1f\x08\x0c\u00e9\n\r"), false);
    EXPECT_EQ(asJson(op),
              "[{\"op\":\"style\",\"id\":1,\"name\":\"x\",\"value\":\"a\\u2028b\\u2029\\tc\\\"\\\\/\x7f\\u001f"
              "\\u0008\\u000c\u00e9\\n\\r\",\"important\":false}]");
    // Malformed UTF-8 never reaches the page as such.
    EXPECT_EQ(asJson(WidgetOp::makeText(1, "a\xff" "b")), "[{\"op\":\"text\",\"id\":1,\"data\":\"a\uFFFDb\"}]");
    // A cut sequence is one U+FFFD, as everywhere text is repaired.
    EXPECT_EQ(asJson(WidgetOp::makeText(1, "a\xE2\x82" "b")), "[{\"op\":\"text\",\"id\":1,\"data\":\"a\uFFFDb\"}]");
}

// An absent adopt is left out, but an absent "before" is written as null, because the reader does
// not take an insert that lacks the member. Negative ids such as -2 are written unchanged.
TEST(WidgetOp, WritesElementsAndInserts) {
    EXPECT_EQ(asJson(WidgetOp::makeElement(3, "body", false, {}, "body")),
              R"([{"op":"el","id":3,"tag":"body","attrs":[],"adopt":"body"}])");
    EXPECT_EQ(asJson(WidgetOp::makeInsert(5, 1, std::nullopt)), R"([{"op":"ins","parent":1,"id":5,"before":null}])");
    EXPECT_EQ(asJson(WidgetOp::makeInsert(5, 1, -2)), R"([{"op":"ins","parent":1,"id":5,"before":-2}])");
    // Several records share one array, in the order given.
    EXPECT_EQ(WidgetOp::json({WidgetOp::makeRemove(1), WidgetOp::makeRemoveAttribute(2, "a")}),
              R"([{"op":"rm","id":1},{"op":"rattr","id":2,"name":"a"}])");
}

TEST(WidgetOp, WritesCanvasCommands) {
    // Numbers keep a mark of being floating point: 2 is written as 2.0 and 1e21 as 1e+21.
    WidgetCanvasBatch batch({0, 0, 0, 3, 0, 2, 0, 0.5, 0, 1e21, 3, 1, 4, 0}, {"fillRect", "linear"});
    EXPECT_EQ(asJson(WidgetOp::makeCanvas(9, batch)),
              R"([{"op":"canvas","id":9,"cmds":[["c","fillRect",2.0,0.5,1e+21],["g",4.0,"linear"]]}])");
    WidgetOp absent = WidgetOp::makeCanvas(9, batch);
    // Removes the batch but leaves the kind, so the op must still be written with an empty command
    // list.
    absent.canvas.reset();
    EXPECT_EQ(asJson(absent), R"([{"op":"canvas","id":9,"cmds":[]}])");
    // Here the batch has words but an empty string list; the result is an op without commands, not
    // a null.
    EXPECT_EQ(asJson(WidgetOp::makeCanvas(9, WidgetCanvasBatch({0, 5, 0, 0}, {}))),
              R"([{"op":"canvas","id":9,"cmds":[]}])");
}

// The op JSON number rule ("2.0") and the JavaScript number text ("2") are both deliberate: each
// path must keep its own on the same batch.
TEST(WidgetOp, TwoNumberWritersOnOneBatch) {
    // 2 and -0.0 are the telling values: the op JSON writes 2.0 and -0.0, the JavaScript text
    // writes 2 and 0, while 0.5 looks the same in both.
    WidgetCanvasBatch batch({0, 0, 0, 3, 0, 2, 0, 0.5, 0, -0.0}, {"fillRect"});
    EXPECT_EQ(asJson(WidgetOp::makeCanvas(1, batch)),
              R"([{"op":"canvas","id":1,"cmds":[["c","fillRect",2.0,0.5,-0.0]]}])");

    // The batch is staged under key 7. A placeholder with "bin":7 finds it there, and "cmds" then
    // replaces "bin" in the written op.
    StagedCanvasBatches staged{{7, batch}};
    EXPECT_EQ(CanvasWords::expandPlaceholders(R"([{"op":"canvas","id":1,"bin":7}])", staged),
              R"([{"op":"canvas","id":1,"cmds":[["c","fillRect",2,0.5,0]]}])");
    // The first value is the op's id and the second the staging key, so the output shows id 1 and
    // no trace of 7.
    BinaryOp op{BinaryOp::Canvas{1, 7}};
    EXPECT_EQ(BinaryOps::writeOp(op, staged, false), R"({"op":"canvas","id":1,"cmds":[["c","fillRect",2,0.5,0]]})");
}

// Lookup by member name must agree with what the writer puts out, for typed records and untyped
// ones alike. Asking for a member that the kind does not have gives no value and is not an error.
TEST(WidgetOp, Accessors) {
    WidgetOp el = readOp(R"({"op":"el","id":1,"tag":"svg","ns":"svg","attrs":[["a","1"]],"adopt":"html"})");
    EXPECT_EQ(el.tag(), "svg");
    EXPECT_TRUE(el.svg());
    EXPECT_EQ(el.adopt(), "html");
    EXPECT_EQ(el.op(), "el");
    EXPECT_EQ(el["ns"], JSONValue::string("svg"));
    EXPECT_EQ(el["attrs"]->jsonText(), R"([["a","1"]])");
    EXPECT_EQ(el["id"], JSONValue::number(1));
    EXPECT_EQ(el["value"], std::nullopt);

    WidgetOp plain = WidgetOp::makeElement(1, "p", false, {});
    EXPECT_EQ(plain["ns"], std::nullopt);
    EXPECT_EQ(plain.adopt(), std::nullopt);

    WidgetOp text = WidgetOp::makeText(2, "t");
    // tag() answers with an empty text on a record that is not an element, whereas the lookup
    // operator gives no value for a missing member.
    EXPECT_EQ(text.tag(), "");
    EXPECT_FALSE(text.svg());
    EXPECT_EQ(text["data"], JSONValue::string("t"));

    WidgetOp ins = WidgetOp::makeInsert(2, 1, std::nullopt);
    // A present JSON null, not a missing member: the insert has no sibling to go before, yet the
    // member exists.
    EXPECT_EQ(ins["before"], JSONValue::null());
    EXPECT_EQ(ins["parent"], JSONValue::number(1));

    EXPECT_EQ(WidgetOp::makeStyle(1, "a", "b", true)["important"], JSONValue::boolean(true));
    EXPECT_EQ(WidgetOp::makeCss(1, "x").op(), "css");

    WidgetOp canvas = WidgetOp::makeCanvas(1, WidgetCanvasBatch({0, -1, 0, 0}, {}));
    EXPECT_EQ(canvas["cmds"]->jsonText(), R"([["c"]])");
    canvas.canvas.reset();
    // Lookup and writer differ here: without a batch the member is absent on lookup but written as
    // [].
    EXPECT_EQ(canvas["cmds"], std::nullopt);

    WidgetOp other = readOp(R"({"op":"frob","v":[1]})");
    // Untyped records are looked up in the kept object, so members of unknown ops can be reached
    // as well.
    EXPECT_EQ(other["v"]->jsonText(), "[1]");
    EXPECT_EQ(other["w"], std::nullopt);
    EXPECT_EQ(WidgetOp()["op"], std::nullopt);
}

// Raw values from outside must be checked before they become a kind. 10 is still valid, and 11,
// the first value past it, is refused just like 255.
TEST(WidgetOp, KindsFromRawValues) {
    EXPECT_EQ(WidgetOp::kindFromRaw(0), WidgetOp::Kind::style);
    EXPECT_EQ(WidgetOp::kindFromRaw(10), WidgetOp::Kind::css);
    EXPECT_EQ(WidgetOp::kindFromRaw(11), std::nullopt);
    EXPECT_EQ(WidgetOp::kindFromRaw(255), std::nullopt);
}

}  // namespace
}  // namespace bw
