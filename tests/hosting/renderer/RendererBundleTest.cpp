/*
 * Drives the built renderer bundle inside a live web view, end to end: the tests send it JSON
 * messages and judge it by the messages it posts back, by scripts evaluated in the page and by the
 * pixels of a snapshot. Each test makes a renderer, parks its view, attaches a recorder before
 * loading so that the first message is caught, and sends nothing until the renderer is ready.
 * Answers arrive asynchronously, so a test spins the main loop until the recorder holds the
 * message it needs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

// A bundle that can't be opened gives an empty string rather than an error, so the caller has to
// check for that before blaming the page.
std::string builtRendererBundle() {
    std::ifstream in(std::string(BW_WIDGET_BUNDLE_DIR) + "/WidgetJS/renderer-bundle.js");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Matches a substring of any message so far, whatever the order of arrival. A part must therefore
// be long enough to be unambiguous: "qid":7 would also match an answer to query 70.
bool contains(const std::vector<std::string>& messages, const std::string& part) {
    for (const auto& m : messages) {
        if (m.find(part) != std::string::npos) return true;
    }
    return false;
}

// The counter widget as the validators pass it on: adopted html and body, a styled box, a count and a button.
const char* counterOps =
    R"({"type":"ops","ops":[)"
    R"({"op":"el","id":2,"tag":"html","adopt":"html","attrs":[]},)"
    R"({"op":"el","id":4,"tag":"body","adopt":"body","attrs":[["style","margin:0"]]},)"
    R"({"op":"el","id":5,"tag":"div","attrs":[["id","box"]]},)"
    R"J({"op":"style","id":5,"name":"background","value":"rgb(0, 128, 0)","important":false},)J"
    R"({"op":"style","id":5,"name":"height","value":"60px","important":false},)"
    R"({"op":"el","id":6,"tag":"span","attrs":[["id","n"]]},)"
    R"({"op":"text","id":7,"data":"0"},)"
    R"({"op":"ins","parent":6,"id":7,"before":null},)"
    R"({"op":"ins","parent":5,"id":6,"before":null},)"
    R"({"op":"ins","parent":4,"id":5,"before":null},)"
    R"({"op":"el","id":8,"tag":"button","attrs":[["id","b"]]},)"
    R"({"op":"text","id":9,"data":"+1"},)"
    R"({"op":"ins","parent":8,"id":9,"before":null},)"
    R"({"op":"ins","parent":4,"id":8,"before":null}]})";

TEST(RendererBundle, BuildsTheWidgetReportsItAndDrawsIt) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    const std::string bundle = builtRendererBundle();
    ASSERT_FALSE(bundle.empty());
    // An environment of its own keeps this renderer apart from the shared one.
    auto renderer = RendererWebView::make(bundle, "light", RendererEnvironment::make());
    Parking parking(renderer->view(), 240, 160);
    Recorder recorder;
    recorder.attach(*renderer);
    renderer->load();
    ASSERT_TRUE(spinUntil([&] { return renderer->isReady(); }));
    ASSERT_FALSE(recorder.messages.empty()) << (recorder.diags.empty() ? "" : recorder.diags[0].second);
    EXPECT_EQ(recorder.messages[0], "{\"type\":\"ready\"}");
    // The parking's size reaches the page on its own time; the rectangles below are measured in it.
    ASSERT_TRUE(spinUntil([&] { return evaluateNow(*renderer, "innerWidth") == "240"; }));

    // Messages take effect in the order sent: the queries below ask about elements that the ops
    // before them create.
    renderer->send(R"({"type":"policy","policy":"strict"})");
    renderer->send(R"({"type":"theme","theme":{"colorScheme":"dark","params":{"bg_color":"#102030"}}})");
    renderer->send(R"({"type":"safeArea","inset":{"top":4,"right":0,"bottom":0,"left":0,"cornerLeft":0,"cornerRight":0}})");
    renderer->send(counterOps);
    renderer->send(R"({"type":"listen","types":["click"]})");
    renderer->send(R"({"type":"query","qid":-1,"query":{"q":"viewport"}})");
    // Id 5 is the box from the ops above; no op creates 99, so its place in the answer must hold
    // null.
    renderer->send(R"({"type":"query","qid":7,"query":{"q":"rects","ids":[5,99]}})");
    // Each answer comes on the page's own time, the rectangles' after a layout: wait for all three.
    ASSERT_TRUE(spinUntil([&] {
        return contains(recorder.messages, "\"qid\":-1") && contains(recorder.messages, "\"qid\":7") &&
               contains(recorder.messages, "\"type\":\"size\"");
    }));
    // The box fills the 240 pixel page because the body's margin is 0, and its height is the
    // styled 60px. The unknown id keeps its slot as null, so answers line up with the ids asked
    // for.
    EXPECT_TRUE(contains(recorder.messages, R"({"type":"result","qid":7,"result":{"rects":[[0,0,240,60],null]}})"))
        << ::testing::PrintToString(recorder.messages);
    EXPECT_TRUE(contains(recorder.messages, "\"painted\":true"));

    // Theme parameters become custom properties with underscores turned to hyphens: bg_color is
    // read back as --bw-theme-bg-color. The safe area's top of 4 likewise appears as 4px.
    EXPECT_EQ(evaluateNow(*renderer, "getComputedStyle(document.documentElement).getPropertyValue('--bw-theme-bg-color').trim()"), "#102030");
    EXPECT_EQ(evaluateNow(*renderer, "getComputedStyle(document.documentElement).getPropertyValue('--bw-safe-area-top').trim()"), "4px");

    // A click on the button is reported with its id; the widget's answer changes the count.
    evaluateNow(*renderer, "document.getElementById('b').click(); 1");
    // The target is 8, the id given in the ops, not the element's own id attribute "b".
    ASSERT_TRUE(spinUntil([&] { return contains(recorder.messages, R"("type":"click","target":8)"); }));
    // Id 7 is the text node inside the span, so changing its data changes what the span shows. The
    // result is read without spinning first: sent ops must be applied before a script evaluated
    // after them.
    renderer->send(R"({"type":"ops","ops":[{"op":"data","id":7,"data":"1"}]})");
    EXPECT_EQ(evaluateNow(*renderer, "document.getElementById('n').textContent"), "1");

    // Unknown ops and ops on unknown ids are violations; the page goes on.
    renderer->send(R"({"type":"ops","ops":[{"op":"data","id":77,"data":"x"}]})");
    ASSERT_TRUE(spinUntil([&] { return contains(recorder.messages, "\"type\":\"violation\""); }));

    spinFor(0.2);
    std::optional<Image> image;
    bool done = false;
    // The flag is separate from the image because an empty image is also a possible answer;
    // waiting on the image alone would turn a failed snapshot into a timeout.
    renderer->snapshot([&](std::optional<Image> i) {
        image = std::move(i);
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(image.has_value());
    // The point (200, 30) lies inside the 240 by 60 box and well to the right of its one digit, so
    // it shows plain background. Snapshot pixels are scaled: at a scale of 2 the pixel read is
    // (400, 60).
    const auto px = image->pixel(static_cast<std::int64_t>(200 * image->scale), static_cast<std::int64_t>(30 * image->scale));
    EXPECT_EQ(px, (std::array<std::uint8_t, 4>{0, 128, 0, 255}));

    renderer->send(R"({"type":"frozen","reason":"Stopped","fatal":true})");
    // Counted before the query goes out, so that an answer to it would raise the number. After a
    // fatal freeze the page must stay silent.
    const std::size_t before = recorder.messages.size();
    renderer->send(R"({"type":"query","qid":8,"query":{"q":"focus"}})");
    spinFor(0.2);
    EXPECT_EQ(recorder.messages.size(), before);
    renderer->destroy();
}

TEST(RendererBundle, PaintLimitsAreReportedUnderTheStrictPolicy) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    auto renderer = RendererWebView::make(builtRendererBundle(), "light", RendererEnvironment::make());
    Parking parking(renderer->view());
    Recorder recorder;
    recorder.attach(*renderer);
    renderer->load();
    ASSERT_TRUE(spinUntil([&] { return renderer->isReady(); }));
    renderer->send(R"({"type":"policy","policy":"strict"})");
    // The array is left open here; the loop appends to it and the send below closes it.
    std::string ops = R"({"type":"ops","ops":[{"op":"el","id":4,"tag":"body","adopt":"body","attrs":[]})";
    for (int i = 0; i < 3; ++i) {
        const std::string id = std::to_string(10 + i);
        // The J delimiter is needed because the text contains a parenthesis followed by a quote,
        // which would end a plain raw string early. The filter is given in both spellings,
        // prefixed and not.
        ops += R"(,{"op":"el","id":)" + id + R"J(,"tag":"div","attrs":[["style","backdrop-filter:blur(2px);-webkit-backdrop-filter:blur(2px)"]]})J";
        ops += R"(,{"op":"ins","parent":4,"id":)" + id + R"(,"before":null})";
    }
    renderer->send(ops + "]}");
    // Ids 10, 11 and 12 each carry a backdrop filter, hence a count of 3.
    ASSERT_TRUE(spinUntil([&] { return contains(recorder.messages, R"({"type":"limit","code":"backdrop-limit","count":3})"); }));
    renderer->destroy();
}

}  // namespace
}  // namespace bw::testing
