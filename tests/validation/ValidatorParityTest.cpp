// The two validators side by side: the same batches through the native model and through the
// validator script must give the renderer the same ops and the host the same diagnostics.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/validation/TrustedValidatorSupport.h"

namespace bw {
namespace {

using test::bootOps;

// Turns a batch into text that can be compared. The json prefix keeps the two forms of delivery
// apart: the same ops sent as raw JSON on one side and as an op list on the other would count as a
// difference.
std::string describe(const TrustedValidator::RenderBatch& batch) {
    switch (batch.kind) {
        case TrustedValidator::RenderBatch::Kind::empty: return "empty";
        case TrustedValidator::RenderBatch::Kind::json: return "json " + batch.json;
        case TrustedValidator::RenderBatch::Kind::ops: return WidgetOp::json(batch.ops);
    }
    // Reached only if kind holds a value outside the three cases, all of which return.
    return "";
}

// One validator with its own diagnostics log. The log is declared first because the validator's
// sink writes to it; members are destroyed in reverse order, so the log goes last.
struct Side {
    test::DiagLog diags;
    std::shared_ptr<TrustedValidator> validator;

    explicit Side(bool native, TrustedValidator::AssetResolver resolver = nullptr) {
        // Shared by the native and the script side, so both are created from the same bundle.
        static auto resources = std::make_shared<SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
        auto made = TrustedValidator::create("light", resources, nullptr, diags.sink());
        // A constructor can't return the failure, so validator stays null and the tests check it
        // before use.
        if (!made) return;
        validator = made.value();
        // The resolver and the choice of model are in place before the validator is marked as
        // loaded and before any op runs.
        validator->setAssetResolver(std::move(resolver));
        validator->useNativeModel(native);
        validator->markLoaded();
    }
    // Released in the destructor's body, while diags still exists, so a late message during
    // shutdown still has a log to go to.
    ~Side() { test::releaseAndWait(validator); }

    // Returns the verdict on the first line and one line of code and message for each diagnostic
    // after it. Comparing two such strings therefore compares ops, diagnostics and their order at
    // once.
    std::string run(const std::string& ops) {
        // Without this the diagnostics of earlier batches would show up again in the result.
        diags.clear();
        std::string out = describe(validator->processOpsForRenderer(ops, {}, true));
        for (const auto& [code, message] : diags.all()) out += "\n" + code + ": " + message;
        return out;
    }
};

// Each case: batches sent one after the other after the document's html, head and body.
struct ParityCase {
    const char* label;
    // Run on the same validator, so a later batch can refer to nodes that an earlier one created.
    std::vector<std::string> batches;
};

// Compares the two sides with each other, not with an expected result: a mistake made alike by
// both passes here. Tests that need a definite outcome check it separately.
void expectSameVerdicts(const std::vector<ParityCase>& cases, const TrustedValidator::AssetResolver& resolver = nullptr) {
    for (const ParityCase& c : cases) {
        // New for each case, since the cases reuse the same ids from 5 upwards and a stop in one
        // must not carry over to the next.
        Side native(true, resolver), script(false, resolver);
        ASSERT_TRUE(native.validator && script.validator);
        // If the native side had fallen back to the script, the script would be compared with
        // itself and every case would pass.
        ASSERT_TRUE(native.validator->usesNativeModel());
        // The boot ops give both mirrors a head and a body to insert into; their results aren't
        // compared.
        native.run(bootOps);
        script.run(bootOps);
        // A mismatch doesn't end the loop, so later batches still run and the batch number in the
        // message shows where the sides first parted.
        for (size_t i = 0; i < c.batches.size(); ++i)
            EXPECT_EQ(native.run(c.batches[i]), script.run(c.batches[i])) << c.label << ", batch " << i;
        // The end state can differ even when each output agreed, for instance when one side
        // silently keeps a node that the other dropped, so the stop reason and the node count are
        // compared as well.
        EXPECT_EQ(native.validator->stopped(), script.validator->stopped()) << c.label;
        EXPECT_EQ(native.validator->nodeCount(), script.validator->nodeCount()) << c.label;
    }
}

TEST(ValidatorParity, OrdinaryWidgets) {
    // Not every op here is acceptable: the table mixes in a checked property set to a string,
    // scrollIntoView with no and with four arguments, and a call to eval. Both sides have to treat
    // these alike, too. The tree edits move a node before its sibling and remove a parent after
    // its child, where mirrors that track order differently would part.
    expectSameVerdicts({
        {"counter",
         {R"([{"op":"el","id":5,"tag":"span","attrs":{"id":"n"}},{"op":"text","id":6,"data":"0"},)"
          R"({"op":"ins","id":6,"parent":5,"before":null},{"op":"ins","id":5,"parent":4,"before":null},)"
          R"({"op":"el","id":7,"tag":"button","attrs":{"id":"b","class":"primary"}},{"op":"text","id":8,"data":"+1"},)"
          R"({"op":"ins","id":8,"parent":7,"before":null},{"op":"ins","id":7,"parent":4,"before":null}])",
          R"([{"op":"data","id":6,"data":"1"}])", R"([{"op":"data","id":6,"data":"2"}])"}},
        {"styles and attributes",
         {R"([{"op":"el","id":5,"tag":"div","attrs":{"style":"color: red; margin: 4px"}},)"
          R"({"op":"ins","id":5,"parent":4,"before":null},{"op":"style","id":5,"name":"color","value":"blue"},)"
          R"({"op":"style","id":5,"name":"padding","value":"1px 2px","important":true},)"
          R"({"op":"style","id":5,"name":"color","value":""},{"op":"attr","id":5,"name":"title","value":"hello"},)"
          R"({"op":"attr","id":5,"name":"data-x","value":"1"},{"op":"rattr","id":5,"name":"title"}])"}},
        {"tree edits",
         {R"([{"op":"el","id":5,"tag":"ul"},{"op":"ins","id":5,"parent":4,"before":null},)"
          R"({"op":"el","id":6,"tag":"li"},{"op":"el","id":7,"tag":"li"},{"op":"ins","id":7,"parent":5,"before":null},)"
          R"({"op":"ins","id":6,"parent":5,"before":7}])",
          R"([{"op":"ins","id":7,"parent":5,"before":6},{"op":"rm","id":6}])", R"([{"op":"rm","id":5}])"}},
        {"stylesheet and theme",
         {R"([{"op":"el","id":5,"tag":"style"},{"op":"ins","id":5,"parent":3,"before":null},)"
          R"({"op":"text","id":6,"data":"p{color:red}"},{"op":"ins","id":6,"parent":5,"before":null}])",
          R"([{"op":"data","id":6,"data":"p{color:blue} a{margin:0}"}])"}},
        {"form controls and calls",
         {R"([{"op":"el","id":5,"tag":"input","attrs":{"type":"text","value":"a"}},{"op":"ins","id":5,"parent":4,"before":null},)"
          R"({"op":"prop","id":5,"name":"value","value":"b"},{"op":"prop","id":5,"name":"checked","value":"yes"},)"
          R"({"op":"call","id":5,"method":"focus"},{"op":"call","id":5,"method":"scrollIntoView","args":[]},)"
          R"({"op":"call","id":5,"method":"scrollIntoView","args":[1,2,1,0]},{"op":"call","id":5,"method":"eval"}])"}},
        {"svg",
         {R"([{"op":"el","id":5,"tag":"svg","ns":"svg","attrs":{"viewbox":"0 0 10 10"}},{"op":"ins","id":5,"parent":4,"before":null},)"
          R"({"op":"el","id":6,"tag":"circle","ns":"svg","attrs":{"cx":"5","cy":"5","r":"4","fill":"red"}},)"
          R"({"op":"ins","id":6,"parent":5,"before":null}])"}},
        {"canvas commands",
         {R"([{"op":"el","id":5,"tag":"canvas","attrs":{"width":"200","height":"100"}},{"op":"ins","id":5,"parent":4,"before":null},)"
          R"({"op":"canvas","id":5,"cmds":[["s","fillStyle","red"],["c","fillRect",0,0,10,10],["r",400,200]]}])"}},
    });
}

// What authors write: theme variables, custom properties, escapes and other scripts reach the page
// on both paths; what is dropped says so.
TEST(ValidatorParity, AuthorCssKeepsThemeVariablesAndReportsWhatItDrops) {
    // The raw strings need the j delimiter because values such as var(--gap) can end in a bracket
    // followed by a quote, which would close a plain raw string. The check mark is escaped once
    // for JSON, so the validator sees a CSS escape of one backslash and 2713.
    const std::string styled =
        R"j([{"op":"el","id":5,"tag":"div","attrs":{"style":"--gap: 8px; padding: var(--gap); color: var(--bw-theme-text-color, #000)"}},)j"
        R"j({"op":"ins","id":5,"parent":4,"before":null},)j"
        R"j({"op":"style","id":5,"name":"background","value":"var(--bw-theme-bg-color)"},)j"
        R"j({"op":"style","id":5,"name":"font-family","value":"\"微软雅黑\", sans-serif"},)j"
        R"j({"op":"el","id":6,"tag":"style"},{"op":"ins","id":6,"parent":3,"before":null},)j"
        R"j({"op":"text","id":7,"data":".done::before{content:\"\\2713\"} .tabs > button{color:var(--bw-button-color)} a{background:url(x)}"},)j"
        R"j({"op":"ins","id":7,"parent":6,"before":null}])j";
    // Only shows that both sides agree. The loop below then demands that the values really are
    // kept, since two sides dropping the same variable would pass here.
    expectSameVerdicts({{"author css", {styled}}});
    for (bool native : {true, false}) {
        Side side(native);
        ASSERT_TRUE(side.validator);
        side.run(bootOps);
        const std::string out = side.run(styled);
        // These are pieces of the JSON text, so quotes and backslashes appear in their
        // JSON-escaped form, and a space follows each colon where the sheet was written out again.
        for (const char* kept : {"var(--gap)", "var(--bw-theme-text-color, #000)", "var(--bw-theme-bg-color)",
                                 "\\\"微软雅黑\\\"", "content: \\\"\\\\2713\\\"", ".tabs > button{color: var(--bw-button-color)}"})
            EXPECT_NE(out.find(kept), std::string::npos) << (native ? "native: " : "script: ") << kept << "\n" << out;
        // The author is told about the drop: the line is the code css-dropped followed by the
        // declaration that was removed.
        EXPECT_NE(out.find("css-dropped: background: url(x)"), std::string::npos) << out;
    }
}

// An analogue clock's face: a radial gradient and a filter referred to by fragment, in attributes,
// style attributes, style ops and sheets, reach the page on both paths, and so do markers, the shorthand
// too; every other url() is dropped.
TEST(ValidatorParity, LocalReferencesPaintAndFilter) {
    // The filter is written as URL( #f1 ) and has to come out as url(#f1), so case and inner
    // spaces are normalised. The stroke keeps the fallback colour after its reference. Ids 12 and
    // 13 put the same kind of reference in a sheet.
    const std::string face =
        R"j([{"op":"el","id":5,"tag":"svg","ns":"svg","attrs":{"viewbox":"0 0 100 100"}},{"op":"ins","id":5,"parent":4,"before":null},)j"
        R"j({"op":"el","id":6,"tag":"radialGradient","ns":"svg","attrs":{"id":"shine"}},{"op":"ins","id":6,"parent":5,"before":null},)j"
        R"j({"op":"el","id":7,"tag":"stop","ns":"svg","attrs":{"offset":"0","stop-color":"#fff"}},{"op":"ins","id":7,"parent":6,"before":null},)j"
        R"j({"op":"el","id":8,"tag":"filter","ns":"svg","attrs":{"id":"f1"}},{"op":"ins","id":8,"parent":5,"before":null},)j"
        R"j({"op":"el","id":9,"tag":"feGaussianBlur","ns":"svg","attrs":{"stddeviation":"2"}},{"op":"ins","id":9,"parent":8,"before":null},)j"
        R"j({"op":"el","id":10,"tag":"circle","ns":"svg","attrs":{"r":"40","fill":"url(#shine)","filter":"URL( #f1 )","stroke":"url(#rim) #000"}},)j"
        R"j({"op":"ins","id":10,"parent":5,"before":null},)j"
        R"j({"op":"el","id":11,"tag":"path","ns":"svg","attrs":{"d":"M0 0L9 9","style":"marker-start: url(#a); marker-mid: url(#a); marker-end: url(#a)","clip-path":"url(#c)","mask":"url(#m)"}},)j"
        R"j({"op":"ins","id":11,"parent":5,"before":null},)j"
        R"j({"op":"el","id":14,"tag":"polyline","ns":"svg","attrs":{"points":"0,0 5,5 9,0","style":"marker: url(#a)"}},)j"
        R"j({"op":"ins","id":14,"parent":5,"before":null},{"op":"style","id":14,"name":"marker","value":"url(#b)"},)j"
        R"j({"op":"style","id":10,"name":"filter","value":"url(#f1)"},{"op":"style","id":10,"name":"fill","value":"url(#shine)"},)j"
        R"j({"op":"el","id":12,"tag":"style"},{"op":"ins","id":12,"parent":3,"before":null},)j"
        R"j({"op":"text","id":13,"data":".hand{stroke:url(#steel);filter:url(#f1)}"},{"op":"ins","id":13,"parent":12,"before":null}])j";
    // Near misses of the accepted form: quoted fragments, other addresses, names spelled with CSS
    // escapes, a second url() after a good one, a space inside the fragment, and a plain reference
    // on properties that don't take one, such as background and a custom property. The rect goes
    // into svg 5, so this batch works only after the first.
    const std::string refused =
        R"j([{"op":"el","id":20,"tag":"rect","ns":"svg","attrs":{"fill":"url(http://x/#a)","stroke":"url(data:image/svg+xml,x)",)j"
        R"j("filter":"url(\"#f1\")","clip-path":"u\\72l(#c)","mask":"url(#a) url(http://x)","marker-end":"url(#a\\29)"}},)j"
        R"j({"op":"ins","id":20,"parent":5,"before":null},)j"
        R"j({"op":"style","id":20,"name":"fill","value":"url('#a')"},{"op":"style","id":20,"name":"background","value":"url(#a)"},)j"
        R"j({"op":"style","id":20,"name":"--paint","value":"url(#a)"},{"op":"style","id":20,"name":"stroke","value":"xurl(#a)"},)j"
        R"j({"op":"attr","id":20,"name":"style","value":"fill: url(#a b); filter: \\75 url(#a)"}])j";
    expectSameVerdicts({{"clock face", {face, refused}}});
    for (bool native : {true, false}) {
        Side side(native);
        ASSERT_TRUE(side.validator);
        side.run(bootOps);
        const std::string kept = side.run(face);
        // Nothing in the first batch may be reported as dropped, which also catches losses that
        // the list of values below doesn't name.
        EXPECT_EQ(kept.find("css-dropped"), std::string::npos) << kept;
        for (const char* value : {R"j(["fill","url(#shine)"])j", R"j(["filter","url(#f1)"])j", R"j(["stroke","url(#rim) #000"])j",
                                  "marker-end: url(#a)", "marker: url(#a)", R"j("name":"marker","value":"url(#b)")j",
                                  R"j(["clip-path","url(#c)"])j", R"j(["mask","url(#m)"])j",
                                  "stroke: url(#steel); filter: url(#f1)"})
            EXPECT_NE(kept.find(value), std::string::npos) << (native ? "native: " : "script: ") << value << "\n" << kept;
        const std::string out = side.run(refused);
        // Only the first line is searched, because it holds the ops; the diagnostics after it
        // quote the dropped values and so contain url( themselves.
        EXPECT_EQ(out.substr(0, out.find('\n')).find("url("), std::string::npos) << "no url() reaches the page\n" << out;
        size_t drops = 0;
        // Each search starts one character past the last hit, so every report is counted once.
        for (size_t at = out.find("css-dropped"); at != std::string::npos; at = out.find("css-dropped", at + 1)) ++drops;
        // Six attributes, four style ops and the two declarations in the style attribute make 6 +
        // 4 + 2 = 12, one report for each.
        EXPECT_EQ(drops, 12u) << out;
    }
}

// Checks agreement only: the sides must refuse the same things and say the same about it. The id
// case tries 2147483648, one past the largest 32-bit signed integer, a fraction, a string and a
// repeated id, then inserts 5 under its own child 6 and under itself. The shapes case sends
// batches that aren't arrays and arrays holding things that aren't ops.
TEST(ValidatorParity, HostileWidgets) {
    // The text case sends 65537 characters, which is 2^16 + 1. The canvas case first asks for 2048
    // x 2048, or 4194304 pixels, and then for a resize to 16384 x 16384, or 268435456, on a second
    // canvas in a later batch, so the first one's size has to be remembered on both sides.
    expectSameVerdicts({
        {"script capable elements",
         {R"([{"op":"el","id":5,"tag":"SCRIPT"},{"op":"el","id":6,"tag":"iframe","attrs":{"srcdoc":"<script>x</script>"}},)"
          R"({"op":"el","id":7,"tag":"object","attrs":{"data":"x.swf"}},{"op":"el","id":8,"tag":"base","attrs":{"href":"https://evil/"}},)"
          R"({"op":"el","id":9,"tag":"script","ns":"svg"},{"op":"el","id":10,"tag":"foreignObject","ns":"svg"},)"
          R"({"op":"ins","id":5,"parent":4,"before":null},{"op":"ins","id":6,"parent":4,"before":null}])"}},
        {"handlers and forged markers",
         {R"j([{"op":"el","id":5,"tag":"div","attrs":{"ONLOAD":"x()","on":"y","xlink:onclick":"z","data-bx-tag":"a","DATA-BX-LINK":""}},)j"
          R"j({"op":"attr","id":5,"name":"onclick","value":"x()"},{"op":"attr","id":5,"name":"a b","value":"1"},)j"
          R"({"op":"attr","id":5,"name":"srcdoc","value":"<b>"}])"}},
        {"urls",
         {R"j([{"op":"el","id":5,"tag":"a","attrs":{"href":" JaVaScRiPt:alert(1)"}},{"op":"el","id":6,"tag":"a","attrs":{"href":"#x y"}},)j"
          R"({"op":"el","id":7,"tag":"img","attrs":{"src":"data:text/html,<script>"}},{"op":"el","id":8,"tag":"form","attrs":{"action":"https://x"}},)"
          R"({"op":"el","id":9,"tag":"img","attrs":{"src":"data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"}},)"
          R"({"op":"el","id":10,"tag":"img","attrs":{"src":"data:image/gif;base64,R0lGODlh//////AAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"}}])"}},
        {"css",
         {R"([{"op":"el","id":5,"tag":"p"},{"op":"ins","id":5,"parent":4,"before":null},)"
          R"j({"op":"style","id":5,"name":"background","value":"url(javascript:x)"},)j"
          R"j({"op":"style","id":5,"name":"behavior","value":"url(x.htc)"},{"op":"style","id":5,"name":"-moz-binding","value":"none"},)j"
          R"j({"op":"style","id":5,"name":"color","value":"expression(alert(1))"},{"op":"style","id":5,"name":"1bad","value":"red"},)j"
          R"j({"op":"attr","id":5,"name":"style","value":"color:red;background-image:image-set(\"x\" 1x)"}])j"}},
        {"ids and cycles",
         {R"([{"op":"el","id":1,"tag":"p"},{"op":"el","id":2147483648,"tag":"p"},{"op":"el","id":2.5,"tag":"p"},)"
          R"({"op":"el","id":"6","tag":"p"},{"op":"el","id":5,"tag":"div"},{"op":"el","id":5,"tag":"div"},)"
          R"({"op":"el","id":6,"tag":"div"},{"op":"ins","id":6,"parent":5,"before":null},{"op":"ins","id":5,"parent":6,"before":null},)"
          R"({"op":"ins","id":5,"parent":5,"before":null},{"op":"ins","id":6,"parent":4},{"op":"rm","id":1},{"op":"rm","id":2}])"}},
        {"shapes",
         {R"({"op":"el"})", R"(null)", R"([1,"x",null,[]])",
          R"([{"op":"el","id":5,"tag":"p","attrs":[]},{"op":"el","id":5,"tag":"p","ns":null},{"op":"el","id":5,"tag":"1p"}])"}},
        {"text limits",
         {R"([{"op":"text","id":5,"data":")" + std::string(65537, 'x') + R"("}])"}},
        {"document node limit",
         {[] {
             // Built by a lambda that is called on the spot, so the generated batch can sit in the
             // table beside the written ones.
             std::string ops = "[";
             // Each turn adds a text node and its insertion under the body, with ids running from
             // 10 to 5010. That makes 5001 nodes and 10002 ops in one batch.
             for (int i = 0; i < 5001; ++i) {
                 if (i) ops += ",";
                 ops += R"({"op":"text","id":)" + std::to_string(10 + i) + R"(,"data":"x"},)";
                 ops += R"({"op":"ins","id":)" + std::to_string(10 + i) + R"(,"parent":4,"before":null})";
             }
             return ops + "]";
         }()}},
        {"canvas over budget",
         {R"([{"op":"el","id":5,"tag":"canvas","attrs":{"width":"2048","height":"2048"}},{"op":"ins","id":5,"parent":4,"before":null}])",
          R"([{"op":"el","id":6,"tag":"canvas"},{"op":"canvas","id":6,"cmds":[["r",16384,16384]]}])"}},
        {"unrecognised resizes",
         {R"([{"op":"el","id":5,"tag":"canvas"},{"op":"canvas","id":5,"cmds":[["r","300","150"]]},)"
          R"({"op":"canvas","id":5,"cmds":[["r",-1,1]]},{"op":"canvas","id":5,"cmds":[["c","drawImage",{"n":4},0,0]]}])"}},
    });
}

TEST(ValidatorParity, IconsComeBackResolved) {
    const std::string image =
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    // Knows one token and returns nullopt for any other. The image is captured by value, so each
    // copy of the resolver carries its own.
    auto resolver = [image](std::string_view token) -> std::optional<std::string> {
        if (token == "icon:star") return image;
        return std::nullopt;
    };
    // Covers a token that resolves, one that doesn't, and the same token in a title, where it
    // isn't an image source. Both sides get the same resolver, so a difference comes from how they
    // use its answer.
    expectSameVerdicts({{"icons",
                         {R"([{"op":"el","id":5,"tag":"img","attrs":{"src":"icon:star"}},{"op":"ins","id":5,"parent":4,"before":null},)"
                          R"({"op":"el","id":6,"tag":"img","attrs":{"src":"icon:missing"}},{"op":"attr","id":5,"name":"title","value":"icon:star"}])"}}},
                       resolver);
    // Agreement alone would also hold if both sides lost the icon, so the script side is run once
    // more and its output checked for the image itself.
    Side script(false, resolver);
    script.run(bootOps);
    std::string out = script.run(R"([{"op":"el","id":5,"tag":"img","attrs":{"src":"icon:star"}}])");
    // The added quote must follow the image directly, so the value ends there and nothing was
    // appended to it.
    EXPECT_NE(out.find(image + "\""), std::string::npos) << out;
}

}  // namespace
}  // namespace bw
