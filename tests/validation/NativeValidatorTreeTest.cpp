// Tree edits, style properties and sheets, text budgets and churn.
#include <gtest/gtest.h>

#include "tests/validation/ValidatorFixture.h"

namespace bw {
namespace {

// Checks how edits to the validator's own tree turn into ops for the renderer, and how the text
// counters and the style cache follow those edits. The two trees differ: comments, refused
// elements and text inside a style exist only on the validator's side, so inserts and removals
// have to be translated. The tests run a batch for its effect, then compare the next batch's exact
// JSON, the node records or the totals. Each starts from a booted validator, and one that changes
// the tables has to make and boot again.
class NativeValidatorTree : public test::ValidatorFixture {
protected:
    void SetUp() override {
        ValidatorFixture::SetUp();
        boot();
    }
};

TEST_F(NativeValidatorTree, CommentsAndStyleTextNeverReachTheRenderer) {
    EXPECT_EQ(runJSON(R"([{"op":"comment","id":10,"data":"hidden"},{"op":"ins","id":10,"parent":4,"before":null},)"
                      R"({"op":"data","id":10,"data":"still hidden"}])"),
              "[]");
    // The 12 units of "still hidden" replace the 6 of "hidden"; new data is not added on top of
    // the old.
    EXPECT_EQ(validator->totals().totalText, 12);
    // The text is sent before its parent is known, so inserting it into the style takes it back
    // with an rm. Its content then arrives as the css op.
    EXPECT_EQ(runJSON(R"([{"op":"el","id":11,"tag":"style"},{"op":"ins","id":11,"parent":3,"before":null},)"
                      R"({"op":"text","id":12,"data":"p{}"},{"op":"ins","id":12,"parent":11,"before":null}])"),
              R"([{"op":"el","id":11,"tag":"style","attrs":[]},{"op":"ins","parent":3,"id":11,"before":null},)"
              R"({"op":"text","id":12,"data":"p{}"},{"op":"rm","id":12},{"op":"css","id":11,"text":"p{}"}])");
    // Text under a script element is never placed.
    EXPECT_EQ(runJSON(R"j([{"op":"el","id":13,"tag":"script"},{"op":"text","id":14,"data":"alert(1)"},)j"
                      R"({"op":"ins","id":14,"parent":13,"before":null}])"),
              R"j([{"op":"text","id":14,"data":"alert(1)"}])j");
}

// The chain is 10, 11, 12 from the top. The refused ops are a node under itself, a node under its
// descendant, a sibling that belongs to another parent, a node before itself, an unknown parent
// and an unknown removal.
TEST_F(NativeValidatorTree, InsertsRefuseCyclesAndForeignSiblings) {
    run(R"([{"op":"el","id":10,"tag":"div"},{"op":"el","id":11,"tag":"div"},{"op":"el","id":12,"tag":"div"},)"
        R"({"op":"ins","id":10,"parent":4,"before":null},{"op":"ins","id":11,"parent":10,"before":null},)"
        R"({"op":"ins","id":12,"parent":11,"before":null}])");
    diags.clear();
    for (const char* op : {R"({"op":"ins","id":10,"parent":10,"before":null})",
                           R"({"op":"ins","id":10,"parent":12,"before":null})",
                           R"({"op":"ins","id":12,"parent":4,"before":11})", R"({"op":"ins","id":12,"parent":11,"before":12})",
                           R"({"op":"ins","id":12,"parent":99,"before":null})", R"({"op":"rm","id":99})"}) {
        EXPECT_EQ(runJSON(std::string("[") + op + "]"), "[]") << op;
    }
    EXPECT_EQ(count("protocol-violation"), 6);
    // A refused move must leave both directions of the link alone, the parent id and the child
    // list.
    EXPECT_EQ(validator->node(12)->parent, 11);
    EXPECT_EQ(validator->node(11)->children, (std::vector<int64_t>{12}));
}

// The comment 11 stands between 10 and 12 but was never sent. An insert before it has to name 12,
// the next sibling the renderer has.
TEST_F(NativeValidatorTree, RendererInsertsUseTheNextAttachedSibling) {
    run(R"([{"op":"el","id":10,"tag":"p"},{"op":"comment","id":11,"data":""},{"op":"el","id":12,"tag":"p"},)"
        R"({"op":"ins","id":10,"parent":4,"before":null},{"op":"ins","id":11,"parent":4,"before":null},)"
        R"({"op":"ins","id":12,"parent":4,"before":null},{"op":"el","id":13,"tag":"p"}])");
    EXPECT_EQ(runJSON(R"([{"op":"ins","id":13,"parent":4,"before":11}])"),
              R"([{"op":"ins","parent":4,"id":13,"before":12}])");
}

// The iframe is not rendered, so a node moved into it has no place in the renderer. It goes to
// parent 0, where it stays available without being created again.
TEST_F(NativeValidatorTree, DetachedNodesAreParkedAndComeBack) {
    run(R"([{"op":"el","id":10,"tag":"p"},{"op":"ins","id":10,"parent":4,"before":null},{"op":"el","id":11,"tag":"iframe"},)"
        R"({"op":"ins","id":11,"parent":4,"before":null}])");
    EXPECT_EQ(runJSON(R"([{"op":"ins","id":10,"parent":11,"before":null}])"),
              R"([{"op":"ins","parent":0,"id":10,"before":null}])");
    EXPECT_FALSE(validator->node(10)->attached);
    EXPECT_EQ(runJSON(R"([{"op":"ins","id":10,"parent":4,"before":null}])"),
              R"([{"op":"ins","parent":4,"id":10,"before":null}])");
    EXPECT_TRUE(validator->node(10)->attached);
}

// The subtree mixes the things that are counted: a title, a canvas, a sheet with text and a
// content property. Removing it must bring the totals back to the snapshot exactly, or long
// sessions would drift towards a limit.
TEST_F(NativeValidatorTree, RemovalKeepsAdoptedNodesAndRestoresEveryCounter) {
    auto t = recommendedValidatorTables();
    make(t);
    boot();
    // auto makes a copy, which the edits below do not change.
    const auto before = validator->totals();
    run(R"([{"op":"el","id":10,"tag":"div","attrs":{"title":"\u05e9\u05dc\u05d5\u05dd"}},)"
        R"({"op":"ins","id":10,"parent":4,"before":null},{"op":"el","id":11,"tag":"canvas"},)"
        R"({"op":"ins","id":11,"parent":10,"before":null},{"op":"el","id":12,"tag":"style"},)"
        R"({"op":"ins","id":12,"parent":10,"before":null},{"op":"text","id":13,"data":"a{content:'\u65e5'}"},)"
        R"({"op":"ins","id":13,"parent":12,"before":null},{"op":"el","id":14,"tag":"b"},)"
        R"({"op":"ins","id":14,"parent":11,"before":null},{"op":"el","id":15,"tag":"i"},)"
        R"({"op":"style","id":10,"name":"content","value":"'x'"}])");
    run(R"([{"op":"ins","id":15,"parent":14,"before":null}])");
    EXPECT_NE(validator->totals(), before);
    run(R"([{"op":"ins","id":15,"parent":11,"before":null}])");
    // 15 is rendered but under a canvas child; make one rendered node that was never inserted.
    run(R"([{"op":"el","id":16,"tag":"u"}])");
    // Node 4 is adopted, so only what is under it goes. One rm for 10 is enough because the
    // renderer drops the descendants with it.
    EXPECT_EQ(runJSON(R"([{"op":"rm","id":4}])"), R"([{"op":"rm","id":10}])");
    EXPECT_TRUE(validator->node(4));
    EXPECT_EQ(validator->totals(), before);
    // The four nodes present after boot() remain, plus 16, which was never under node 4.
    EXPECT_EQ(validator->nodeCount(), 5u);
}

// Node 12 was created in the renderer, but its insert under the iframe was not sent. Removing 10
// there would not reach it, so it needs an rm of its own; the iframe needs none.
TEST_F(NativeValidatorTree, RemovingSendsRemovesForNeverInsertedDescendants) {
    run(R"([{"op":"el","id":10,"tag":"div"},{"op":"ins","id":10,"parent":4,"before":null},{"op":"el","id":11,"tag":"iframe"},)"
        R"({"op":"ins","id":11,"parent":10,"before":null},{"op":"el","id":12,"tag":"b"},{"op":"ins","id":12,"parent":11,"before":null}])");
    EXPECT_EQ(runJSON(R"([{"op":"rm","id":10}])"), R"([{"op":"rm","id":10},{"op":"rm","id":12}])");
}

// The expected call counts build on each other: 0 after the native check, 1 after a repeated
// value, 3 after two reporting calls and 5 after two long values. A step added in between shifts
// the later numbers.
TEST_F(NativeValidatorTree, StylePropertiesAndTheScriptCache) {
    run(R"([{"op":"el","id":10,"tag":"div"}])");
    for (const char* name : {"--x", "-webkit-x", "_x"})
        EXPECT_EQ(run(std::string(R"([{"op":"style","id":10,"name":")") + name + R"(","value":"1"}])").size(), 1u) << name;
    for (const char* name : {"---x", "1x", "-", "a b"})
        EXPECT_TRUE(run(std::string(R"([{"op":"style","id":10,"name":")") + name + R"(","value":"1"}])").empty()) << name;
    oracle->propCalls = 0;
    EXPECT_EQ(runJSON(R"j([{"op":"style","id":10,"name":"transform","value":"translate( 1px , 2px )"}])j"),
              R"j([{"op":"style","id":10,"name":"transform","value":"translate(1px,2px)","important":false}])j");
    EXPECT_EQ(oracle->propCalls, 0) << "natively checked";
    run(R"([{"op":"style","id":10,"name":"display","value":"grid"},{"op":"style","id":10,"name":"display","value":"grid"}])");
    EXPECT_EQ(oracle->propCalls, 1) << "cached";
    oracle->diagnostics = 1;
    // Despite its name this is the original function. It is saved before the wrapper replaces it
    // and put back afterwards.
    auto reporting = oracle->prop;
    oracle->prop = [this, reporting](std::string_view n, std::string_view v) {
        ++oracle->diagnostics;
        return reporting(n, v);
    };
    run(R"([{"op":"style","id":10,"name":"display","value":"flex"},{"op":"style","id":10,"name":"display","value":"flex"}])");
    EXPECT_EQ(oracle->propCalls, 3) << "a call that reported is asked again";
    oracle->prop = reporting;
    std::string long600(600, 'a');
    run(R"([{"op":"style","id":10,"name":"display","value":")" + long600 + R"("},{"op":"style","id":10,"name":"display","value":")" +
        long600 + R"("}])");
    EXPECT_EQ(oracle->propCalls, 5) << "long values are never cached";
    EXPECT_EQ(runJSON(R"j([{"op":"style","id":10,"name":"background-image","value":"url(https://x)"}])j"),
              R"([{"op":"style","id":10,"name":"background-image","value":"","important":false}])");
    // An empty answer from the oracle clears the property through an op with an empty value; the
    // op is not dropped.
    oracle->prop = [](std::string_view, std::string_view) { return std::optional<std::string>(""); };
    EXPECT_EQ(runJSON(R"([{"op":"style","id":10,"name":"grid","value":"a"}])"),
              R"([{"op":"style","id":10,"name":"grid","value":"","important":false}])");
}

// Two separate guards are tested: a cap on the complex text in the whole document, then a limit on
// how fast such text may change. Exactly 4 units fit the cap, and the fifth is refused.
TEST_F(NativeValidatorTree, ComplexTextBudgetAndChurn) {
    auto t = recommendedValidatorTables();
    t.complexTextBudget = 4;
    make(t);
    boot();
    // Hebrew letters: one complex unit each.
    EXPECT_EQ(run(R"([{"op":"text","id":10,"data":"\u05d0\u05d1\u05d2\u05d3"}])").size(), 1u);
    EXPECT_TRUE(run(R"([{"op":"text","id":11,"data":"\u05d0"}])").empty());
    EXPECT_EQ(messages("text-budget"), "document complex-script text over 4 units");

    // Zero turns the cap off, so the second part meets only the rate limit.
    t.complexTextBudget = 0;
    make(t);
    boot();
    // 400 CJK characters cost 400 units; the bucket holds 8192 and refills 1024 per second.
    std::string cjk;
    for (int i = 0; i < 400; ++i) cjk += "\\u65e5";
    int passed = 0;
    for (int i = 0; i < 25; ++i)
        passed += int(run(R"([{"op":"text","id":)" + std::to_string(100 + i) + R"(,"data":")" + cjk + R"("}])").size());
    // 20 changes cost 8000 units and leave 192, too few for another 400. The clock is the
    // fixture's now, so nothing refills during the loop.
    EXPECT_EQ(passed, 20);
    EXPECT_EQ(count("text-churn"), 5);
    EXPECT_EQ(diags[0], std::make_pair(std::string("text-churn"), std::string("text changes over 1024 units per second")));
    now += 4;  // 4096 units back: ten more changes
    passed = 0;
    for (int i = 0; i < 12; ++i)
        passed += int(run(R"([{"op":"text","id":)" + std::to_string(200 + i) + R"(,"data":")" + cjk + R"("}])").size());
    // The 192 left over and the 4096 refilled make 4288, enough for ten changes and short of the
    // 4400 that eleven would need.
    EXPECT_EQ(passed, 10);

    make(t, false);  // still loading: nothing is charged
    boot();
    // 30 changes would cost 12000 units, well over the bucket, so a charge while loading would
    // show.
    for (int i = 0; i < 30; ++i) run(R"([{"op":"text","id":)" + std::to_string(100 + i) + R"(,"data":")" + cjk + R"("}])");
    EXPECT_EQ(count("text-churn"), 0);
}

// The placeholder is text the user sees and counts its 4 units, while the id attribute counts
// nothing. Emptying the attribute removes its slot as well as its units.
TEST_F(NativeValidatorTree, TextSlotsFollowAttributesAndBudgetsOff) {
    run(R"([{"op":"el","id":10,"tag":"input","attrs":{"placeholder":"abcd","id":"xyz"}}])");
    EXPECT_EQ(validator->totals().totalText, 4);
    run(R"([{"op":"attr","id":10,"name":"placeholder","value":""}])");
    EXPECT_EQ(validator->totals().totalText, 0);
    EXPECT_TRUE(validator->node(10)->textSlots.empty());

    auto t = recommendedValidatorTables();
    t.textBudget = 0;
    t.complexTextBudget = 0;
    make(t);
    boot();
    run(R"([{"op":"el","id":10,"tag":"input","attrs":{"placeholder":"abcd"}},{"op":"text","id":11,"data":"xy"}])");
    // With both budgets off, attribute text is no longer tracked, but the 2 units of the text node
    // still are.
    EXPECT_EQ(validator->totals().totalText, 2);
    EXPECT_TRUE(validator->node(10)->textSlots.empty());
}

}  // namespace
}  // namespace bw
