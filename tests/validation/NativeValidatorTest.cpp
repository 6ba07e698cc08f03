// Batches, op forms, the stop mechanism and the document limits.
#include <gtest/gtest.h>

#include "tests/validation/ValidatorFixture.h"

namespace bw {
namespace {

// Drives the validator through well-formed and malformed batches, in JSON and in binary form, and
// checks which ops come out and what is reported. Booting is left to each test: those that need
// parents 3 and 4 call boot(), while the others work on a bare validator where only node 1 exists
// and ids from 2 are free. The tables' stop flag decides how an exceeded limit shows. With it on,
// the batch is withheld and a limit message becomes the stop reason; with it off, the offence is a
// protocol violation and the validator carries on.
class NativeValidatorTest : public test::ValidatorFixture {};

// With stop off, a batch of four ops is reported like one that is no array. Exactly three ops
// still pass, so maxOps is inclusive.
TEST_F(NativeValidatorTest, BatchesThatAreNoArrayOrTooLarge) {
    auto t = recommendedValidatorTables();
    t.stop = false;
    t.maxOps = 3;
    make(t);
    for (const char* batch : {"{}", "5", "null", "[1,2,3,4]"}) {
        diags.clear();
        EXPECT_TRUE(run(batch).empty()) << batch;
        EXPECT_EQ(messages("protocol-violation"), "ops batch is not an array or too large") << batch;
    }
    diags.clear();
    auto ops = run(R"([{"op":"el","id":2,"tag":"div"},{"op":"el","id":3,"tag":"p"},{"op":"text","id":4,"data":"x"}])");
    EXPECT_EQ(ops.size(), 3u);
    EXPECT_TRUE(diags.empty());

    t.stop = true;
    make(t);
    // The first op is valid by itself. Its absence from the node count shows that the size is
    // checked before an op is applied.
    EXPECT_TRUE(run(R"([{"op":"el","id":2,"tag":"div"},1,2,3])").empty());
    EXPECT_EQ(messages("limit"), "Ops limit exceeded: 4 operations in one batch (max 3)");
    EXPECT_EQ(validator->nodeCount(), 1u) << "no op of a refused batch is applied";
}

// The batch holds a bare number, a text with the taken id 1 and a tag of 300 characters, followed
// by one good op. A bad op costs only itself, and the reports keep the order of the batch.
TEST_F(NativeValidatorTest, RejectedOpsAreEchoedAndTheBatchGoesOn) {
    boot();
    std::string longName(300, 'n');
    auto ops = run(R"([7,{"op":"text","id":1,"data":"x"},{"op":"el","id":5,"tag":")" + longName +
                   R"("},{"op":"text","id":6,"data":"ok"}])");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, WidgetOp::Kind::text);
    ASSERT_EQ(count("protocol-violation"), 3);
    EXPECT_EQ(diags[0].second, "rejected op 7");
    EXPECT_EQ(diags[1].second, R"(rejected op {"op":"text","id":1,"data":"x"})");
    // The result is 12 + 160 + 3 = 175 bytes, as the ellipsis takes three bytes in UTF-8.
    EXPECT_EQ(diags[2].second.size(), std::string("rejected op ").size() + 160 + 3) << "clipped to 160 units";
    EXPECT_EQ(diags[2].second.substr(diags[2].second.size() - 3), "\xE2\x80\xA6");
}

// The rows run in order on one validator and build on each other. Node 10 is created by the row
// with a numeric title, after two refused rows with the same id, so a refused op must leave its id
// free. A new row that reuses 10 or 11 for an element would be refused as a duplicate.
TEST_F(NativeValidatorTest, FieldRulesOfJsonOps) {
    boot();
    struct Case {
        const char* op;
        bool applies;
    };
    const Case cases[] = {
        {R"({"op":"el","id":2.5,"tag":"div"})", false},
        {R"({"op":"el","id":2147483648,"tag":"div"})", false},
        {R"({"op":"el","id":"3","tag":"div"})", false},
        {R"({"op":"el","id":1e400,"tag":"div"})", false},
        {R"({"op":"el","id":10,"tag":"div","ns":null})", false},
        {R"({"op":"el","id":10,"tag":"div","attrs":[]})", false},
        {R"({"op":"el","id":10,"tag":"div","attrs":{"title":5}})", true},
        {R"({"op":"el","id":11,"tag":"circle","ns":"svg"})", true},
        {R"({"op":"ins","id":10,"parent":4})", false},
        {R"({"op":"ins","id":10,"parent":4,"before":null})", true},
        {R"({"op":"ins","id":11,"parent":1,"before":null})", true},
        {R"({"op":"style","id":10,"name":"color","value":"red","important":"yes"})", true},
        {R"({"op":"call","id":10,"method":"scrollIntoView","args":[1,1,1,1]})", true},
        {R"({"op":"call","id":10,"method":"scrollIntoView","args":[4]})", false},
        {R"({"op":"call","id":10,"method":"scrollIntoView"})", true},
        {R"({"op":"call","id":10,"method":"submit"})", false},
        {R"({"op":"prop","id":10,"name":"scrollTop","value":"5"})", false},
        {R"({"op":"prop","id":10,"name":"value","value":"x"})", true},
        {R"({"op":"prop","id":10,"name":"innerHTML","value":"<img>"})", false},
        {R"({"op":"Text","id":12,"data":"x"})", false},
        {R"({"id":12,"data":"x"})", false},
    };
    for (const auto& c : cases) {
        diags.clear();
        run(std::string("[") + c.op + "]");
        // This looks at protocol violations only. A row can count as applied and still send
        // nothing, as the value property on a div does.
        EXPECT_EQ(count("protocol-violation") == 0, c.applies) << c.op;
    }
    // The string "yes" is not taken as true: the op is kept and important falls back to false.
    EXPECT_EQ(runJSON(R"([{"op":"style","id":10,"name":"color","value":"red","important":"yes"}])"),
              R"([{"op":"style","id":10,"name":"color","value":"red","important":false}])");
    // A call without args is accepted and gets a default list, whereas a list of the wrong length
    // was refused above.
    auto scroll = run(R"([{"op":"call","id":10,"method":"scrollIntoView"}])");
    ASSERT_EQ(scroll.size(), 1u);
    ASSERT_TRUE(scroll[0]["args"]);
    EXPECT_EQ(scroll[0]["args"]->jsonText(), "[0,3,0,0]");
    EXPECT_EQ(runJSON(R"([{"op":"prop","id":10,"name":"value","value":"x"}])"), "[]") << "outside the tag set";
}

// The binary forms must give the same ops as JSON would. Of two title attributes the last wins,
// onclick is dropped without a protocol violation, and a before of 0 comes out as null.
TEST_F(NativeValidatorTest, BinaryOpsTakeTheSameHandlers) {
    boot();
    // A BinaryString carries its length beside the text, and the helper keeps the two equal.
    auto s = [](std::string text) { return BinaryString{text, static_cast<int64_t>(text.size())}; };
    std::vector<BinaryOp> ops{
        {BinaryOp::Element{10, s("div"), false, {{s("title"), s("a")}, {s("title"), s("b")}, {s("onclick"), s("x")}}}},
        {BinaryOp::Insert{4, 10, 0}},
        {BinaryOp::Text{0, s("bad id")}},
        {BinaryOp::Text{11, s("hi")}},
        {BinaryOp::Insert{1, 11, 0}},
        {BinaryOp::Canvas{10, 99}},
    };
    auto out = validator->processBinaryBatch(ops, false, int64_t(ops.size()), {});
    EXPECT_EQ(WidgetOp::json(out),
              R"([{"op":"el","id":10,"tag":"div","attrs":[["title","b"]]},{"op":"ins","parent":4,"id":10,"before":null},)"
              R"({"op":"text","id":11,"data":"hi"}])");
    EXPECT_EQ(count("protocol-violation"), 2) << "text id 0 and an unknown canvas key";
    diags.clear();
    // The op count is passed separately, so a batch can be refused by its announced size while the
    // vector is empty.
    EXPECT_TRUE(validator->processBinaryBatch({}, true, 200001, {}).empty());
    EXPECT_EQ(messages("limit"), "Ops limit exceeded: 200001 operations in one batch (max 10000)");
}

// One character over 65536 stops the validator for good: the harmless text in the same batch is
// withheld, and later batches return nothing and report nothing more.
TEST_F(NativeValidatorTest, StopIsReportedOnceAndWithholdsEverything) {
    boot();
    std::string big(65537, 'x');
    EXPECT_TRUE(run(R"([{"op":"text","id":5,"data":"fine"},{"op":"text","id":6,"data":")" + big + R"("}])").empty());
    EXPECT_EQ(messages("limit"), "Text limit exceeded: a text value of 65537 characters (max 65536)");
    EXPECT_EQ(validator->stopReason(), "Text limit exceeded: a text value of 65537 characters (max 65536)");
    EXPECT_TRUE(run(R"([{"op":"text","id":7,"data":")" + big + R"("}])").empty());
    EXPECT_TRUE(run(R"([{"op":"text","id":8,"data":"later"}])").empty());
    EXPECT_EQ(count("limit"), 1);

    auto t = recommendedValidatorTables();
    t.stop = false;
    make(t);
    boot();
    // With stop off only the oversized text is lost, and the op after it is still sent.
    EXPECT_EQ(run(R"([{"op":"text","id":6,"data":")" + big + R"("},{"op":"text","id":7,"data":"x"}])").size(), 1u);
    EXPECT_EQ(count("limit"), 0);
    EXPECT_EQ(count("protocol-violation"), 1);
}

TEST_F(NativeValidatorTest, ScriptStopIsAdoptedByOracleChecks) {
    boot();
    // The batch breaks no limit of the validator itself, so the reason can only come from the
    // oracle.
    oracle->stop = "Script says stop";
    run(R"([{"op":"el","id":5,"tag":"canvas"},{"op":"ins","id":5,"parent":4,"before":null},)"
        R"({"op":"canvas","id":5,"cmds":[["c","fillRect",0,0,1,1]]}])");
    EXPECT_EQ(validator->stopReason(), "Script says stop");
}

// Each batch goes just over a single limit. Node 1 counts neither as a node nor as a level: three
// new nodes are 3 against 2, and a chain of four under node 1 is 4 levels against 3. Nodes count
// before they are inserted, and comment data counts as text, so abc and def make 6 against 5.
TEST_F(NativeValidatorTest, DocumentLimitsStopAtTheFlush) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*adjust)(NativeValidatorTables&);
        std::string batch;
        std::string message;
    };
    const Case cases[] = {
        {"nodes", [](NativeValidatorTables& t) { t.maxDocumentNodes = 2; },
         R"([{"op":"el","id":2,"tag":"div"},{"op":"el","id":3,"tag":"div"},{"op":"comment","id":4,"data":""}])",
         "Node limit exceeded: 3 nodes in the document (max 2)"},
        {"depth", [](NativeValidatorTables& t) { t.maxNestingDepth = 3; },
         R"([{"op":"el","id":2,"tag":"div"},{"op":"el","id":3,"tag":"div"},{"op":"el","id":4,"tag":"div"},)"
         R"({"op":"el","id":5,"tag":"div"},{"op":"ins","id":2,"parent":1,"before":null},)"
         R"({"op":"ins","id":3,"parent":2,"before":null},{"op":"ins","id":4,"parent":3,"before":null},)"
         R"({"op":"ins","id":5,"parent":4,"before":null}])",
         "Nesting depth limit exceeded: 4 levels (max 3)"},
        {"text", [](NativeValidatorTables& t) { t.textBudget = 5; },
         R"([{"op":"text","id":2,"data":"abc"},{"op":"comment","id":3,"data":"def"}])",
         "Text limit exceeded: the document's text is over 5 characters"},
        {"rules", [](NativeValidatorTables& t) { t.maxCssRules = 1; },
         R"([{"op":"el","id":2,"tag":"style"},{"op":"text","id":3,"data":"a{}b{}"},)"
         R"({"op":"ins","id":3,"parent":2,"before":null}])",
         "CSS limit exceeded: 2 rules in the document's stylesheets (max 1)"},
        {"keyframes", [](NativeValidatorTables& t) { t.maxKeyframes = 1; },
         R"([{"op":"el","id":2,"tag":"style"},{"op":"text","id":3,"data":"@keyframes a{} @keyframes b{}"},)"
         R"({"op":"ins","id":3,"parent":2,"before":null}])",
         "CSS limit exceeded: 2 @keyframes in the document's stylesheets (max 1)"},
    };
    for (const auto& c : cases) {
        auto t = recommendedValidatorTables();
        c.adjust(t);
        make(t);
        EXPECT_TRUE(run(c.batch).empty()) << c.label;
        EXPECT_EQ(messages("limit"), c.message) << c.label;
    }
}

// The style's text changes three times within the batch, yet one css op and one oracle call
// follow, placed after the unrelated p. The sheet joins the children in tree order with their
// final data, so c{} replaces a{} ahead of b{}.
TEST_F(NativeValidatorTest, StyleElementSheetIsSentOnceAfterTheBatch) {
    boot();
    auto ops = run(R"([{"op":"el","id":5,"tag":"style"},{"op":"ins","id":5,"parent":3,"before":null},)"
                   R"({"op":"text","id":6,"data":"a{}"},{"op":"ins","id":6,"parent":5,"before":null},)"
                   R"({"op":"text","id":7,"data":"b{}"},{"op":"ins","id":7,"parent":5,"before":null},)"
                   R"({"op":"data","id":6,"data":"c{}"},{"op":"el","id":8,"tag":"p"}])");
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().kind, WidgetOp::Kind::css);
    EXPECT_EQ(ops.back().value, "c{}b{}");
    int css = 0;
    for (const auto& op : ops) css += op.kind == WidgetOp::Kind::css;
    EXPECT_EQ(css, 1);
    EXPECT_EQ(oracle->sheetCalls, 1);
}

// Node 9 is created before node 5, so it comes first although its id is higher. Neither element is
// inserted, and 9 has no text, but both get a css op.
TEST_F(NativeValidatorTest, RestyleAllFollowsCreationOrder) {
    boot();
    run(R"([{"op":"el","id":9,"tag":"style"},{"op":"el","id":5,"tag":"style"},{"op":"text","id":6,"data":"x{}"},)"
        R"({"op":"ins","id":6,"parent":5,"before":null}])");
    auto ops = validator->restyleAll();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].id, 9);
    EXPECT_EQ(ops[1].id, 5);
    EXPECT_EQ(ops[1].value, "x{}");
}

}  // namespace
}  // namespace bw
