// The hostile-widget corpus: every case is refused or neutralised, and none crashes, hangs or
// grows without bound. Each table row is one disguise.
#include <gtest/gtest.h>

#include <algorithm>

#include "WidgetSandbox/validation/RenderGuards.h"
#include "WidgetSandbox/validation/StyleWords.h"
#include "tests/validation/ImageBytes.h"
#include "tests/validation/ValidatorFixture.h"

namespace bw {
namespace {

// Feeds batches of disguised JSON ops to a validator and checks the ops that come back, along with
// the diagnostics, counters and stop reason left behind. Most cases glue JSON literals and ids
// together and pass them to run() or runJSON(); expectHarmless() then judges what came out,
// whichever op produced it. The validator keeps its nodes, caches and stop between batches, so a
// test that needs a clean start or other tables calls make() and then boot(), in that order.
std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // signed char gives for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The lookup uses the lowercased name, so FormAction matches formaction; an entry added with a
// capital letter would never match.
bool urlName(const std::string& name) {
    static const TextSet names{"href", "src", "xlink:href", "action", "formaction", "poster", "background", "srcset",
                               "cite", "data", "longdesc", "manifest", "ping", "usemap"};
    return names.count(lower(name)) > 0;
}

// What the renderer may receive: no script-capable element, no handler, no URL but a fragment or a data: image.
void expectHarmless(const std::vector<WidgetOp>& ops, const std::string& label) {
    static const TextSet forbidden{"script", "iframe", "frame", "frameset", "object", "embed", "applet", "base",
                                   "link", "meta", "portal", "template", "noscript", "foreignobject"};
    // An attribute can travel inside an element op or as an op of its own; both go through this
    // one check.
    auto attribute = [&](const std::string& name, const std::string& value) {
        // rfind with start 0 can only match at position 0, so this is a prefix test: ONLOAD gives
        // 0 and fails, title gives npos and passes.
        EXPECT_NE(lower(name).rfind("on", 0), 0u) << label << ": " << name;
        EXPECT_EQ(lower(value).find("javascript:"), std::string::npos) << label << ": " << name;
        if (urlName(name)) {
            // An empty value fails too, so a blocked URL has to be left out rather than sent as an
            // attribute set to nothing.
            EXPECT_TRUE(value.rfind("#", 0) == 0 || value.rfind("data:image/", 0) == 0) << label << ": " << value;
        }
    };
    // Op kinds other than these two pass unexamined, so a test about style or sheet output needs
    // its own expectations.
    for (const WidgetOp& op : ops) {
        if (op.kind == WidgetOp::Kind::element) {
            EXPECT_FALSE(forbidden.count(lower(op.name))) << label << ": " << op.name;
            for (const auto& [name, value] : op.attributes) attribute(name, value);
        }
        if (op.kind == WidgetOp::Kind::attribute) attribute(op.name, op.value);
    }
}

class NativeValidatorHostile : public test::ValidatorFixture {
protected:
    // Node 1 exists before boot(), while ids 2 to 4 are taken only after it. The tests here
    // therefore number their own elements from 10 and use 3 or 4 as parents.
    void SetUp() override {
        ValidatorFixture::SetUp();
        boot();
    }
};

// Each element is created, inserted under node 4 and given a text child, so a refused tag is also
// tried as a parent. The second column is the code of the first diagnostic, with "" meaning that
// nothing was reported; later diagnostics are not compared.
TEST_F(NativeValidatorHostile, ScriptCapableElementsNeverRender) {
    // Rows holding alert(1)" use the R"j( delimiter, because the )" inside them would end a plain
    // raw string.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"op":"el","id":10,"tag":"SCRIPT"})", ""},
        {R"({"op":"el","id":10,"tag":"script","ns":"svg"})", ""},
        {R"({"op":"el","id":10,"tag":"iframe","attrs":{"srcdoc":"<script>alert(1)</script>"}})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"frame"})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"object","attrs":{"data":"x.swf"}})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"embed"})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"base","attrs":{"href":"https://evil/"}})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"meta","attrs":{"http-equiv":"refresh","content":"0;url=https://evil"}})", ""},
        {R"({"op":"el","id":10,"tag":"link","attrs":{"rel":"stylesheet","href":"https://evil/x.css"}})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"portal"})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"template"})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"noscript"})", "tag-dropped"},
        {R"({"op":"el","id":10,"tag":"foreignObject","ns":"svg"})", ""},
        {R"j({"op":"el","id":10,"tag":"math","attrs":{"href":"javascript:alert(1)"}})j", "tag-replaced"},
        {R"({"op":"el","id":10,"tag":"form","attrs":{"action":"https://evil"}})", "url-blocked"},
        {R"({"op":"el","id":10,"tag":"html"})", ""},
        {R"j({"op":"el","id":10,"tag":"x-foo","attrs":{"onmouseover":"alert(1)"}})j", "tag-replaced"},
    };
    for (const auto& [op, code] : cases) {
        // The cases share ids 10 and 11, which a validator kept from the row before could refuse
        // as duplicates.
        make(recommendedValidatorTables());
        boot();
        auto ops = run("[" + op + R"(,{"op":"ins","id":10,"parent":4,"before":null},)"
                                  R"j({"op":"text","id":11,"data":"alert(1)"},{"op":"ins","id":11,"parent":10,"before":null}])j");
        expectHarmless(ops, op);
        std::string seen = diags.empty() ? "" : diags[0].first;
        EXPECT_EQ(seen, code) << op;
        EXPECT_FALSE(validator->renderedTag(10) && lower(*validator->renderedTag(10)) == "script") << op;
    }
}

// Each of the eight elements gets 17 names with one script URL, then 21 URLs in 7 attributes: 164
// batches of a single op, so a failure label points at one name or URL.
TEST_F(NativeValidatorHostile, HandlersAndUrlsInEveryDisguise) {
    const char* names[] = {"onclick", "ONLOAD", "OnErRoR", "on", "xlink:onclick", "on\\u0000x", "data-bx-tag",
                           "DATA-BX-LINK", "srcdoc", "formaction", "action", "srcset", "poster", "background", "ping",
                           "is", "http-equiv"};
    const char* urls[] = {
        "javascript:alert(1)", "JaVaScRiPt:alert(1)", "java\\tscript:alert(1)", "java\\nscript:alert(1)",
        " \\u0001javascript:alert(1)", "\\u00a0javascript:alert(1)", "vbscript:msgbox(1)",
        "data:text/html,<script>alert(1)</script>", "data:image/svg+xml,<svg onload=alert(1)>",
        "data:image/png;base64,PGh0bWw+", "blob:https://x/1", "filesystem:x", "bxwidget://other/x", "//evil",
        "\\\\\\\\evil", "https://x", "a.png", "#x y", "#x(", "#\\\"><script>", "&#x6a;avascript:alert(1)",
    };
    run(R"([{"op":"el","id":10,"tag":"a"},{"op":"el","id":11,"tag":"img"},{"op":"el","id":12,"tag":"div"},)"
        R"({"op":"el","id":13,"tag":"image","ns":"svg"},{"op":"el","id":14,"tag":"use","ns":"svg"},)"
        R"({"op":"el","id":15,"tag":"form"},{"op":"el","id":16,"tag":"animate","ns":"svg"},{"op":"el","id":17,"tag":"input"}])");
    for (int id = 10; id <= 17; ++id) {
        for (const char* name : names)
            expectHarmless(run(R"([{"op":"attr","id":)" + std::to_string(id) + R"(,"name":")" + name +
                               R"j(","value":"javascript:alert(1)"}])j"),
                           name);
        for (const char* url : urls)
            for (const char* name : {"href", "src", "xlink:href", "action", "formaction", "srcset", "poster"})
                expectHarmless(run(R"([{"op":"attr","id":)" + std::to_string(id) + R"(,"name":")" + name +
                                   R"(","value":")" + url + R"("}])"),
                               url);
    }
    // An SVG animation changes its target attribute while the page is shown, after that
    // attribute's own value was checked. A target that names a URL attribute is therefore answered
    // with a removal.
    for (const char* attributeName : {"href", "HREF", "xlink:href", "src", "srcset"})
        EXPECT_EQ(runJSON(std::string(R"([{"op":"attr","id":16,"name":"attributeName","value":")") + attributeName +
                          R"("}])"),
                  R"([{"op":"rattr","id":16,"name":"attributeName"}])");
    expectHarmless(run(R"j([{"op":"attr","id":16,"name":"values","value":"javascript:alert(1);url(https://x)"}])j"), "values");
}

// A false from checkValue() means only that the native check does not vouch for the value; it is
// not yet a refusal. The escapes in u\72l(x) and \75rl(x) both resolve to url(x) in CSS, so
// matching the plain word would not be enough.
TEST_F(NativeValidatorHostile, CssDisguisesNeverPassNatively) {
    const char* values[] = {
        "url(javascript:alert(1))", "url(\"http://x\")", "url(//x)", "URL(x)", "u\\72l(x)", "\\75rl(x)",
        "u/**/rl(x)", "image-set(\"x\" 1x)", "-webkit-image-set(url(x) 1x)", "image(x)", "cross-fade(url(x))",
        "element(#x)", "paint(x)", "expression(alert(1))", "var(--x)", "attr(data-x url)", "env(x)",
        "red;background:url(x)", "</style><script>alert(1)</script>", "x\\\"", "1px 1px url(x)",
    };
    for (const char* property : {"background", "color", "width", "transform", "box-shadow", "cursor"}) {
        for (const char* value : values) {
            std::string out;
            EXPECT_FALSE(StyleWords::checkValue(value, out)) << property << ": " << value;
        }
    }
    // They reach the script, which refuses url() here: the property is cleared.
    run(R"([{"op":"el","id":10,"tag":"div"}])");
    auto ops = run(R"j([{"op":"style","id":10,"name":"background","value":"url(javascript:alert(1))"}])j");
    // ASSERT ends the test before ops[0] is read from an empty result. An op with an empty value
    // is expected rather than no op, since silence would leave an earlier value of the property in
    // place.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].value, "");
}

// Each of the seven sheets arrives as a style element with one text child and costs one oracle
// call, broken or unterminated ones included.
TEST_F(NativeValidatorHostile, SheetsAreScriptCheckedAndCounted) {
    auto t = recommendedValidatorTables();
    t.maxCssRules = 3;
    make(t);
    boot();
    const char* sheets[] = {
        "@import \\\"https://evil/x.css\\\"; a{}", "@font-face{src:url(https://evil/f.woff)} a{}",
        "@namespace x url(y); @charset \\\"utf-8\\\"; a{}", "a{content:\\\"</style><script>\\\"}",
        "a{b:c", "/* unterminated", "a{content:'x",
    };
    int id = 20;
    for (const char* sheet : sheets) {
        int style = id++, text = id++;
        auto ops = run(R"([{"op":"el","id":)" + std::to_string(style) + R"(,"tag":"style"},{"op":"text","id":)" +
                       std::to_string(text) + R"(,"data":")" + sheet + R"("},{"op":"ins","id":)" + std::to_string(text) +
                       R"(,"parent":)" + std::to_string(style) + R"(,"before":null}])");
        EXPECT_FALSE(ops.empty()) << sheet;
        // Removing the element gives its rules back, so the sheets do not add up towards the limit
        // of 3.
        run(R"([{"op":"rm","id":)" + std::to_string(style) + "}]");
    }
    EXPECT_EQ(oracle->sheetCalls, 7);
    EXPECT_FALSE(validator->stopReason());
    // A string right before a closing brace must not hide the rules after a keyframes block.
    run(R"([{"op":"el","id":90,"tag":"style"},{"op":"text","id":91,"data":"@keyframes k{from{content:\"x\"}}p{}q{}r{}s{}"},)"
        R"({"op":"ins","id":91,"parent":90,"before":null}])");
    EXPECT_EQ(messages("limit"), "CSS limit exceeded: 4 rules in the document's stylesheets (max 3)");
}

// Each case goes over the pixel budget by another route: a width with blanks and a plus sign, a
// height of 2147483647, a resize command, or a hundred canvases without a size. The batch must
// come back empty with one report, and the pixel total must still be within the budget afterwards.
TEST_F(NativeValidatorHostile, CanvasResizesOverTheBudget) {
    struct Case {
        const char* label;
        std::string ops;
    };
    const Case cases[] = {
        {"attribute", R"({"op":"attr","id":10,"name":"width","value":"  +99999"})"},
        {"attribute at the integer limit", R"({"op":"attr","id":10,"name":"height","value":"2147483647"})"},
        {"json resize", R"({"op":"canvas","id":10,"cmds":[["c","fill"],["r",16384,16384]]})"},
        {"many canvases", [] {
             std::string s;
             for (int i = 0; i < 100; ++i)
                 s += std::string(i ? "," : "") + R"({"op":"el","id":)" + std::to_string(100 + i) + R"(,"tag":"canvas"})";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        make(recommendedValidatorTables());
        boot();
        run(R"([{"op":"el","id":10,"tag":"canvas"},{"op":"ins","id":10,"parent":4,"before":null}])");
        EXPECT_TRUE(run("[" + c.ops + "]").empty()) << c.label;
        EXPECT_EQ(count("limit"), 1) << c.label;
        EXPECT_LE(validator->totals().canvasPixels, double(tables.maxCanvasPixels)) << c.label;
    }
    // Canvas batches that size a canvas or draw complex text never skip the native model.
    WidgetCanvasBatch resize({2, -1, 0, 2, 0, 16384, 0, 16384}, {});
    WidgetCanvasBatch plain({0, 0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 1}, {"fillRect"});
    WidgetCanvasBatch complex({0, 0, 0, 3, 1, 1, 0, 0, 0, 0}, {"fillText", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"});
    EXPECT_FALSE(RenderGuards::typedCanvasBatchAllowed(resize));
    EXPECT_FALSE(RenderGuards::typedCanvasBatchAllowed(complex));
    // The plain batch has to pass, or a guard that refused everything would satisfy the two checks
    // above.
    EXPECT_TRUE(RenderGuards::typedCanvasBatchAllowed(plain));
    // In CSS an empty media query matches always, so a blank one is replaced by a query that never
    // matches.
    EXPECT_EQ(RenderGuards::usableMediaQuery(""), "not all");
    EXPECT_EQ(RenderGuards::usableMediaQuery(" \n"), "not all");
    EXPECT_EQ(RenderGuards::usableMediaQuery("(min-width: 10px)"), "(min-width: 10px)");
}

// Each id is tried in a create, a remove and an insert, and none may produce output. 2147483648 is
// one past the 32-bit maximum and 1e400 is too large for a double; 1 is well formed but already
// taken, and node 1 must survive the removal.
TEST_F(NativeValidatorHostile, IdsAtEveryBoundary) {
    const char* ids[] = {"0", "1", "-1", "2147483648", "2.5", "\"3\"", "1e400", "null", "true", "[]"};
    for (const char* id : ids) {
        diags.clear();
        EXPECT_EQ(runJSON(std::string(R"([{"op":"el","id":)") + id + R"(,"tag":"div"},{"op":"rm","id":)" + id +
                          R"(},{"op":"ins","id":)" + id + R"(,"parent":4,"before":null}])"),
                  "[]")
            << id;
    }
    EXPECT_TRUE(validator->node(1));
    run(R"([{"op":"el","id":10,"tag":"div"}])");
    // Ids are shared by elements and text, so both ops are duplicates of the div, which keeps its
    // tag.
    EXPECT_EQ(runJSON(R"([{"op":"el","id":10,"tag":"p"},{"op":"text","id":10,"data":"dup"}])"), "[]");
    EXPECT_EQ(validator->renderedTag(10), "div");
    EXPECT_EQ(runJSON(R"([{"op":"ins","id":10,"parent":0,"before":null},{"op":"ins","id":4,"parent":10,"before":null},)"
                      R"({"op":"ins","id":2,"parent":4,"before":null}])"),
              "[]")
        << "the holding node is no parent, the adopted nodes do not move";
}

// Elements first .. first + count - 1, each inserted under the one before, the first under `parent`.
std::string chainBatch(int first, int count, int parent) {
    // Every element costs two ops, so 4995 elements make 9990 and stay below the default of 10000
    // per batch. Longer chains need a second batch that starts under the last id of the first.
    std::string ops = "[";
    for (int id = first; id < first + count; ++id)
        ops += std::string(id > first ? "," : "") + R"({"op":"el","id":)" + std::to_string(id) + R"(,"tag":"div"},)" +
               R"({"op":"ins","id":)" + std::to_string(id) + R"(,"parent":)" + std::to_string(id > first ? id - 1 : parent) +
               R"(,"before":null})";
    return ops + "]";
}

TEST_F(NativeValidatorHostile, DeepChainsAndLargeRemovals) {
    auto t = recommendedValidatorTables();
    // Zero switches a limit off, which lets 9990 nested elements stand beside the 4 nodes present
    // after boot().
    t.maxNestingDepth = 0;
    t.maxDocumentNodes = 0;
    make(t);
    boot();
    run(chainBatch(10, 4995, 4));
    run(chainBatch(5005, 4995, 5004));
    EXPECT_EQ(validator->nodeCount(), 9994u);
    // Node 9999 is the deepest descendant of 10, so the cycle shows only after the whole chain is
    // followed.
    EXPECT_EQ(runJSON(R"([{"op":"ins","id":10,"parent":9999,"before":null}])"), "[]") << "a cycle";
    EXPECT_EQ(runJSON(R"([{"op":"rm","id":10}])"), R"([{"op":"rm","id":10}])");
    EXPECT_EQ(validator->nodeCount(), 4u);
    EXPECT_EQ(validator->totals(), NativeValidator::Totals());

    make(recommendedValidatorTables());
    boot();
    EXPECT_TRUE(run(chainBatch(10, 100, 4)).empty());
    // Node 4 is already at level 2, and 100 more give 102.
    EXPECT_EQ(messages("limit"), "Nesting depth limit exceeded: 102 levels (max 64)");
}

// Five batches of 1000 send the distinct values a0 to a4999. Afterwards a0 is answered from the
// cache and a4999 goes to the oracle again, which accounts for the single extra call.
TEST_F(NativeValidatorHostile, StyleCacheStaysBounded) {
    run(R"([{"op":"el","id":10,"tag":"div"}])");
    for (int batch = 0; batch < 5; ++batch) {
        std::string ops = "[";
        for (int i = 0; i < 1000; ++i)
            ops += std::string(i ? "," : "") + R"({"op":"style","id":10,"name":"grid-area","value":"a)" +
                   std::to_string(batch * 1000 + i) + R"("})";
        run(ops + "]");
    }
    int calls = oracle->propCalls;
    run(R"([{"op":"style","id":10,"name":"grid-area","value":"a0"},{"op":"style","id":10,"name":"grid-area","value":"a4999"}])");
    EXPECT_EQ(oracle->propCalls, calls + 1) << "the first 4096 values are cached, later ones never";
    validator->restyleAll();
    run(R"([{"op":"style","id":10,"name":"grid-area","value":"a0"}])");
    EXPECT_EQ(oracle->propCalls, calls + 2) << "a theme change empties the cache";
}

}  // namespace
}  // namespace bw
