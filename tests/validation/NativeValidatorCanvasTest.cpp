// Canvas ops and the document's pixel budget.
#include <gtest/gtest.h>

#include "tests/validation/ValidatorFixture.h"

namespace bw {
namespace {

// Boots a validator with the default tables before each test; tests that need another pixel budget
// replace it through withPixels.
class NativeValidatorCanvas : public test::ValidatorFixture {
protected:
    void SetUp() override {
        ValidatorFixture::SetUp();
        boot();
    }
    // With stop set, going over the budget is reported as a "limit" message; without it the op is
    // refused and no such message appears. The boot from SetUp does not carry over, so boot runs
    // again after make.
    void withPixels(int64_t pixels, bool stop) {
        auto t = recommendedValidatorTables();
        t.maxCanvasPixels = pixels;
        t.stop = stop;
        make(t);
        boot();
    }
    // cmds is pasted in unquoted, so it must already be a valid JSON array.
    std::string canvas(int64_t id, const std::string& cmds) {
        return runJSON(R"([{"op":"canvas","id":)" + std::to_string(id) + R"(,"cmds":)" + cmds + "}]");
    }
    // Words of one fillRect and one resize command.
    static WidgetCanvasBatch batch(double width, double height, std::vector<std::string> strings = {"fillRect"}) {
        // Twenty words: each command has four leading words, the last being its argument count,
        // then two words per argument. The fillRect takes 12 and the resize 8. The fillRect's
        // second word is its index into strings; the resize names no string and has -1 there.
        std::vector<double> words{0, 0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 1, 2, -1, 0, 2, 0, width, 0, height};
        return WidgetCanvasBatch(std::move(words), std::move(strings));
    }
};

TEST_F(NativeValidatorCanvas, NewCanvasesCountTheirDefaultSize) {
    withPixels(40000, true);
    // A canvas without sizes counts as 300 by 150, or 45000 pixels, so a budget of 40000 refuses
    // even the first one.
    EXPECT_TRUE(run(R"([{"op":"el","id":10,"tag":"canvas"}])").empty());
    EXPECT_EQ(messages("limit"), "Canvas limit exceeded: canvases of 45000 pixels together (max 40000)");

    withPixels(100000, false);
    run(R"([{"op":"el","id":10,"tag":"canvas"}])");
    EXPECT_EQ(validator->totals().canvasPixels, 45000);
    // The name is matched in any case, and the value is read leniently: leading spaces, a plus
    // sign and a trailing unit still give 600, and 600 by 150 is 90000.
    run(R"([{"op":"attr","id":10,"name":"WIDTH","value":"  +600px"}])");
    EXPECT_EQ(validator->totals().canvasPixels, 90000);
    // Negative, non-numeric and too large widths (2147483648 is one past the 32-bit signed
    // maximum) fall back to the default 300, so the total returns to 45000.
    for (const char* width : {"-5", "abc", "2147483648", "99999999999999999999"}) {
        run(std::string(R"([{"op":"attr","id":10,"name":"width","value":")") + width + R"("}])");
        EXPECT_EQ(validator->totals().canvasPixels, 45000) << width;
    }
    // 300 by 2000 would be 600000 pixels. The old height keeps counting, because the refused
    // attribute changes nothing.
    run(R"([{"op":"attr","id":10,"name":"height","value":"2000"}])");
    EXPECT_EQ(validator->totals().canvasPixels, 45000) << "over the budget: refused";
    EXPECT_EQ(count("limit"), 0);
    // Removing the canvas gives its pixels back to the budget.
    run(R"([{"op":"rm","id":10}])");
    EXPECT_EQ(validator->totals().canvasPixels, 0);
}

TEST_F(NativeValidatorCanvas, JsonCommandsGoThroughTheScriptAndCountResizes) {
    withPixels(200000, true);
    run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null}])");
    std::string sent = canvas(10, R"([["c","fillRect",0,0,1,1],["r",400,200]])");
    EXPECT_NE(sent.find(R"("cmds":[["c","fillRect",0,0,1,1],["r",400,200]])"), std::string::npos) << sent;
    // 400 by 200 replaces the 45000 of the default size; it is not added to it.
    EXPECT_EQ(validator->totals().canvasPixels, 80000);
    // From here the script answers with an empty command list. That is a valid answer, so it sends
    // nothing and counts as no violation.
    oracle->canvas = [](std::string_view) { return std::string("[]"); };
    EXPECT_EQ(canvas(10, R"([["c","fillRect",0,0,1,1]])"), "[]");
    EXPECT_EQ(count("protocol-violation"), 0);
    int calls = oracle->canvasCalls;
    EXPECT_EQ(canvas(10, R"([["r",1000,1000]])"), "[]");
    EXPECT_EQ(oracle->canvasCalls, calls) << "a first resize over the limit asks the script nothing";
    EXPECT_EQ(messages("limit"), "Canvas limit exceeded: canvases of 1000000 pixels together (max 200000)");
}

// Resize commands the native reading does not count would resize the canvas unaccounted.
TEST_F(NativeValidatorCanvas, UnrecognisedResizesAreRefused) {
    withPixels(200000, false);
    run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null}])");
    int calls = oracle->canvasCalls;
    // In order: a side that is too large, a negative side, sizes given as strings, a missing
    // height and too many arguments.
    for (const char* cmds : {R"([["r",16385,1]])", R"([["r",-1,1]])", R"([["r","300","150"]])", R"([["r",10]])",
                             R"([["r",1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]])"}) {
        // Cleared for each case so that the count of one belongs to that case alone.
        diags.clear();
        EXPECT_EQ(canvas(10, cmds), "[]") << cmds;
        EXPECT_EQ(count("protocol-violation"), 1) << cmds;
    }
    EXPECT_EQ(oracle->canvasCalls, calls);
    EXPECT_EQ(validator->totals().canvasPixels, 45000);
}

TEST_F(NativeValidatorCanvas, CommandCountAndTarget) {
    std::string many = "[";
    // One command more than the maximum of 4000.
    for (int i = 0; i < 4001; ++i) many += std::string(i ? "," : "") + R"(["c","fill"])";
    many += "]";
    run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"el","id":11,"tag":"div"}])");
    // Canvas commands on a div are a protocol violation, not a limit.
    EXPECT_EQ(canvas(11, R"([["c","fill"]])"), "[]");
    EXPECT_EQ(count("protocol-violation"), 1);
    EXPECT_EQ(canvas(10, many), "[]");
    EXPECT_EQ(messages("limit"), "Canvas limit exceeded: 4001 commands in one send (max 4000)");
}

TEST_F(NativeValidatorCanvas, WordStreamsPassTypedWithoutTheScript) {
    withPixels(200000, true);
    run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null}])");
    // The op below names node 10 and key 1 of this map; the drawing words travel in the map, not
    // in the op.
    StagedCanvasBatches staged{{1, batch(400, 200)}};
    int calls = oracle->canvasCalls;
    auto out = validator->processBinaryBatch({{BinaryOp::Canvas{10, 1}}}, false, 1, staged);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, WidgetOp::Kind::canvas);
    EXPECT_EQ(oracle->canvasCalls, calls);
    EXPECT_EQ(validator->totals().canvasPixels, 80000);

    // The fillRect stands before the resize in this stream, so there is something to check before
    // the limit is hit. In the JSON case the oversized resize came first and the script was not
    // asked.
    staged = {{1, batch(1000, 1000)}};
    EXPECT_TRUE(validator->processBinaryBatch({{BinaryOp::Canvas{10, 1}}}, false, 1, staged).empty());
    EXPECT_EQ(oracle->canvasCalls, calls + 1) << "the commands before the resize still pass the script";
    EXPECT_EQ(messages("limit"), "Canvas limit exceeded: canvases of 1000000 pixels together (max 200000)");
}

TEST_F(NativeValidatorCanvas, ChurnFilterCutsUnpaidTextCommands) {
    run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null}])");
    // Three fillText commands of 3000 CJK characters each; the bucket pays two.
    std::string text;
    // Three bytes of UTF-8 make one ideograph, and each ideograph costs one unit of complex text.
    // One command thus costs 3000 units, and all three cost 9000.
    for (int i = 0; i < 3000; ++i) text += "\xE6\x97\xA5";
    std::vector<double> words;
    for (int k = 0; k < 3; ++k) {
        // String 0 is the command name, so the texts start at index 1.
        std::vector<double> command{0, 0, 0, 3, 1, double(k + 1), 0, 0, 0, 0};
        words.insert(words.end(), command.begin(), command.end());
    }
    WidgetCanvasBatch b(words, {"fillText", text, text, text});
    StagedCanvasBatches staged{{1, b}};
    auto out = validator->processBinaryBatch({{BinaryOp::Canvas{10, 1}}}, false, 1, staged);
    EXPECT_EQ(count("text-churn"), 1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].canvas);
    // A command is ten words long, so 20 words mean that two of the three were kept.
    EXPECT_EQ(out[0].canvas->words().size(), 20u);
}

// The same charge applies to commands that pass through the script as JSON. The first text of 5000
// units is paid for and the second is not. The fill after it survives because it carries no text,
// so commands are cut one by one and the list does not end at the first unpaid one.
TEST_F(NativeValidatorCanvas, ScriptCheckedTextIsCharged) {
    run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null}])");
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "\xE6\x97\xA5";
    std::string cmds = R"([["c","fillText",")" + text + R"(",0,0],["c","strokeText",")" + text + R"(",0,0],["c","fill"]])";
    std::string out = canvas(10, cmds);
    EXPECT_EQ(count("text-churn"), 1);
    EXPECT_NE(out.find("fillText"), std::string::npos);
    EXPECT_EQ(out.find("strokeText"), std::string::npos);
    EXPECT_NE(out.find(R"(["c","fill"])"), std::string::npos);
}

}  // namespace
}  // namespace bw
