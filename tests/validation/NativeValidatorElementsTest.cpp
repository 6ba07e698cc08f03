// Elements, attributes and URL attributes.
#include <gtest/gtest.h>

#include "tests/validation/ImageBytes.h"
#include "tests/validation/ValidatorFixture.h"

namespace bw {
namespace {

// Each test starts from a booted validator. Expected output is compared as exact JSON text, so the
// order of ops and attributes is tested along with their content.
class NativeValidatorElements : public test::ValidatorFixture {
protected:
    void SetUp() override {
        ValidatorFixture::SetUp();
        boot();
    }
    // The element op of a new element with one attribute, as JSON text.
    std::string element(const std::string& tag, const std::string& attrs, bool svg = false) {
        // attrs goes in as a raw JSON object, while the op that comes out lists its attributes as
        // name and value pairs. Every call uses up one id, and some tests spell those ids out in
        // their expectations.
        return runJSON(R"([{"op":"el","id":)" + std::to_string(next++) + R"(,"tag":")" + tag + "\"" +
                       (svg ? R"(,"ns":"svg")" : "") + R"(,"attrs":)" + attrs + "}]");
    }
    // Starts at 10 to keep clear of the low ids, such as the parent 4 that other tests insert
    // under.
    int next = 10;
};

TEST_F(NativeValidatorElements, TagsAreKeptReplacedOrDropped) {
    struct Case {
        std::string tag;
        bool svg;
        std::string rendered;  // empty: not rendered
        std::string diagnostic;
    };
    // An empty diagnostic means the tag is handled silently: SCRIPT and the HTML title vanish
    // without a message, while iframe and video are reported. The namespace decides too, since
    // title is dropped in HTML but kept in SVG.
    const Case cases[] = {
        {"div", false, "div", ""},
        {"x-widget", false, "span", "tag-replaced:<x-widget> rendered as <span>"},
        {"SCRIPT", false, "", ""},
        {"title", false, "", ""},
        {"iframe", false, "", "tag-dropped:<iframe>"},
        {"video", false, "", "profile:<video> dropped"},
        {"body", false, "div", ""},  // boot adopted the first one
        {"linearGradient", true, "linearGradient", ""},
        {"foreignObject", true, "", ""},
        {"script", true, "", ""},
        {"blink", true, "", "tag-dropped:<svg:blink>"},
        {"title", true, "title", ""},
        {"style", true, "style", ""},
    };
    for (const auto& c : cases) {
        diags.clear();
        // Read before next++ below, so that renderedTag is asked about the element just created.
        int id = next;
        auto ops = run(R"([{"op":"el","id":)" + std::to_string(next++) + R"(,"tag":")" + c.tag + "\"" +
                       (c.svg ? R"(,"ns":"svg")" : "") + "}]");
        // A tag that isn't rendered has no value, which value_or turns into the empty string used
        // in the table.
        EXPECT_EQ(validator->renderedTag(id).value_or(""), c.rendered) << c.tag;
        EXPECT_EQ(ops.size(), c.rendered.empty() ? 0u : 1u) << c.tag;
        std::string seen = diags.empty() ? "" : diags[0].first + ":" + diags[0].second;
        EXPECT_EQ(seen, c.diagnostic) << c.tag;
    }
    // The 13 cases above took ids 10 to 22, so this element is 23 and the next one 24. Adding or
    // removing a case shifts both. A replaced tag keeps its original name in data-bx-tag, placed
    // before the widget's own attributes.
    EXPECT_EQ(element("body", R"({"class":"x"})"), R"([{"op":"el","id":23,"tag":"div","attrs":[["data-bx-tag","body"],["class","x"]]}])");
    EXPECT_EQ(element("x-widget", R"({"id":"w"})"),
              R"([{"op":"el","id":24,"tag":"span","attrs":[["data-bx-tag","x-widget"],["id","w"]]}])");
}

TEST_F(NativeValidatorElements, AttributesAreSanitised) {
    struct Case {
        std::string tag;
        std::string attrs;
        std::string kept;  // the attrs member of the element op
        std::string diagnostic = "";
        bool svg = false;
    };
    // Event handlers, data-bx- names, target and rel disappear silently in any letter case, while
    // srcdoc, is and http-equiv are reported. A refused style is kept with an empty value, but a
    // refused fill is left out. Names are rewritten to their proper case, as in viewBox. For
    // animations the target attribute counts as well: aiming at href, in any case or with the
    // xlink prefix, drops attributeName, and url() is refused inside values.
    const Case cases[] = {
        {"div", R"({"onclick":"x","ONCLICK":"x","on":"x","OnErRoR":"x"})", "[]"},
        {"div", R"({"data-bx-tag":"x","DATA-BX-LINK":"y","data-foo":"1","aria-label":"l"})",
         R"([["data-foo","1"],["aria-label","l"]])"},
        {"div", R"({"srcdoc":"<b>","is":"x","http-equiv":"refresh"})", "[]",
         "attr-dropped:div[srcdoc]|attr-dropped:div[is]|attr-dropped:div[http-equiv]"},
        {"div", R"({"a b":"x","x=y":"1","\u00e9":"1","1x":"1","title":"t"})", R"([["title","t"]])"},
        {"div", R"({"target":"_blank","rel":"opener","ID":"A"})", R"([["id","A"]])"},
        {"div", R"j({"style":"color:red","STYLE":"background:url(x)"})j", R"([["style","color:red"],["style",""]])"},
        {"svg", R"({"viewbox":"0 0 1 1","xlink:onclick":"x"})", R"([["viewBox","0 0 1 1"]])", "attr-dropped:svg[xlink:onclick]", true},
        // What ordinary widgets write: an accessible drawing, a form that checks its own input.
        {"svg", R"({"role":"img","aria-label":"Clock","viewbox":"0 0 1 1"})",
         R"([["role","img"],["aria-label","Clock"],["viewBox","0 0 1 1"]])", "", true},
        {"form", R"({"novalidate":""})", R"([["novalidate",""]])"},
        {"button", R"({"type":"submit","formnovalidate":""})", R"([["type","submit"],["formnovalidate",""]])"},
        {"rect", R"j({"fill":"url(http://x)","stroke":"red"})j", R"([["stroke","red"]])", "", true},
        {"animate", R"({"attributeName":"HREF","dur":"1s"})", R"([["dur","1s"]])", "", true},
        {"set", R"j({"attributeName":"xlink:href","to":"javascript:alert(1)"})j", "[]", "", true},
        {"animate", R"({"attributeName":"fill","values":"red;blue;"})",
         R"([["attributeName","fill"],["values","red;blue;"]])", "", true},
        {"animate", R"j({"values":"red;url(#x)"})j", "[]", "", true},
    };
    for (const auto& c : cases) {
        diags.clear();
        // Parsing the op lets the table hold just the attrs member, free of the running id.
        auto op = JSONValue::parse(element(c.tag, c.attrs, c.svg));
        ASSERT_TRUE(op && op->asArray() && op->asArray()->size() == 1) << c.attrs;
        EXPECT_EQ((*op->asArray())[0].asObject()->value("attrs")->jsonText(), c.kept) << c.attrs;
        std::string seen;
        // Joined with "|" so that one string checks the number, the order and the text of the
        // diagnostics.
        for (const auto& d : diags) seen += (seen.empty() ? "" : "|") + d.first + ":" + d.second;
        EXPECT_EQ(seen, c.diagnostic) << c.attrs;
    }
}

TEST_F(NativeValidatorElements, RefusedValuesRemoveTheAttribute) {
    run(R"([{"op":"el","id":10,"tag":"a"},{"op":"el","id":11,"tag":"img"},{"op":"el","id":12,"tag":"input"}])");
    diags.clear();
    // An outside link becomes "#" and gets the data-bx-link marker, while a fragment passes as it
    // is. A malformed fragment also becomes "#", but without the marker.
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":10,"name":"href","value":"https://example.org/x"}])"),
              R"([{"op":"attr","id":10,"name":"href","value":"#"},{"op":"attr","id":10,"name":"data-bx-link","value":""}])");
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":10,"name":"href","value":"#top"}])"),
              R"([{"op":"attr","id":10,"name":"href","value":"#top"}])");
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":10,"name":"href","value":" #a b"}])"),
              R"([{"op":"attr","id":10,"name":"href","value":"#"}])");
    // Removing href takes the marker along, even though the widget named only href.
    EXPECT_EQ(runJSON(R"([{"op":"rattr","id":10,"name":"HREF"}])"),
              R"([{"op":"rattr","id":10,"name":"href"},{"op":"rattr","id":10,"name":"data-bx-link"}])");
    // Rewritten links are not reported as blocked URLs.
    EXPECT_TRUE(diags.empty());

    // A remote image is replaced by an inline GIF and marked as a placeholder, and unlike a link
    // it is reported.
    std::string remote = runJSON(R"([{"op":"attr","id":11,"name":"src","value":"https://tracker.example/p.gif"}])");
    EXPECT_NE(remote.find(R"("name":"src","value":"data:image/gif;base64,)"), std::string::npos) << remote;
    EXPECT_NE(remote.find(R"("name":"data-bx-placeholder","value":"")"), std::string::npos);
    EXPECT_EQ(messages("url-blocked"), "img[src]=https://tracker.example/p.gif");
    diags.clear();
    // Size is judged from the PNG header alone, since no pixel data follows it. 2000 by 2000 is
    // refused and gets the placeholder; 20 by 20 passes unchanged.
    std::string big = test::dataURL("image/png", test::pngHeader(2000, 2000));
    EXPECT_NE(runJSON(R"([{"op":"attr","id":11,"name":"src","value":")" + big + R"("}])").find("data-bx-placeholder"),
              std::string::npos);
    std::string small = test::dataURL("image/png", test::pngHeader(20, 20));
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":11,"name":"src","value":")" + small + R"("}])"),
              R"([{"op":"attr","id":11,"name":"src","value":")" + small + R"("}])");
    // On an input a refused src is removed instead of being replaced by a placeholder.
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":12,"name":"src","value":"x.png"}])"),
              R"([{"op":"rattr","id":12,"name":"src"}])");
    diags.clear();
    // The URL is 200 characters long; the diagnostic keeps the first 80 and adds an ellipsis
    // (U+2026).
    std::string longURL = "https://x/" + std::string(190, 'a');
    run(R"([{"op":"attr","id":11,"name":"longdesc","value":")" + longURL + R"("}])");
    EXPECT_EQ(messages("url-blocked"), "img[longdesc]=" + longURL.substr(0, 80) + "\xE2\x80\xA6");
}

TEST_F(NativeValidatorElements, SvgReferencesAreFragmentsOnly) {
    // What href may hold depends on the element: use takes a fragment and refuses image data,
    // feImage takes image data, and image refuses a fragment.
    run(R"([{"op":"el","id":10,"tag":"use","ns":"svg"},{"op":"el","id":11,"tag":"image","ns":"svg"},)"
        R"({"op":"el","id":12,"tag":"feImage","ns":"svg"}])");
    diags.clear();
    // xlink:href goes out as plain href, so the renderer sees a single name for both spellings.
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":10,"name":"xlink:href","value":"#shape"}])"),
              R"([{"op":"attr","id":10,"name":"href","value":"#shape"}])");
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":11,"name":"href","value":"#shape"}])"),
              R"([{"op":"rattr","id":11,"name":"href"}])");
    std::string small = test::dataURL("image/png", test::pngHeader(2, 2));
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":12,"name":"href","value":")" + small + R"("}])"),
              R"([{"op":"attr","id":12,"name":"href","value":")" + small + R"("}])");
    EXPECT_EQ(runJSON(R"([{"op":"attr","id":10,"name":"href","value":")" + small + R"("}])"),
              R"([{"op":"rattr","id":10,"name":"href"}])");
    // The two refusals are the fragment on image and the image data on use.
    EXPECT_EQ(count("url-blocked"), 2);
}

// With stop off, an overlong value costs only its own attribute: the element is still created, id
// is kept and no limit is reported.
TEST_F(NativeValidatorElements, OverlongValuesWithoutStopAreLeftOut) {
    auto t = recommendedValidatorTables();
    t.stop = false;
    make(t);
    std::string longValue(16385, 'v');
    EXPECT_EQ(runJSON(R"([{"op":"el","id":10,"tag":"div","attrs":{"title":")" + longValue + R"(","id":"k"}}])"),
              R"([{"op":"el","id":10,"tag":"div","attrs":[["id","k"]]}])");
    EXPECT_EQ(count("limit"), 0);
}

// A creation that fails after the node is stored must not leave it looking rendered: the renderer
// never received it, so later ops on it send nothing.
TEST_F(NativeValidatorElements, FailedCreationLeavesNoRenderedNode) {
    auto t = recommendedValidatorTables();
    t.stop = false;
    // Less than the 45000 pixels of a default canvas, so creating node 10 is bound to fail.
    t.maxCanvasPixels = 40000;
    make(t);
    boot();
    // Of the five ops only the text node gets out. Inserting node 10, setting its title and
    // putting the text inside it all depend on a canvas the renderer doesn't have.
    EXPECT_EQ(runJSON(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null},)"
                      R"({"op":"attr","id":10,"name":"title","value":"t"},{"op":"text","id":11,"data":"x"},)"
                      R"({"op":"ins","id":11,"parent":10,"before":null}])"),
              R"([{"op":"text","id":11,"data":"x"}])");
    EXPECT_FALSE(validator->renderedTag(10));
    // The failed canvas must not leave its 45000 pixels in the total, or later canvases would find
    // less room.
    EXPECT_EQ(validator->totals().canvasPixels, 0);
    EXPECT_EQ(count("protocol-violation"), 1);
}

}  // namespace
}  // namespace bw
