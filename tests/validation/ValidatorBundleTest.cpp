// The validator bundle the build made, through the trusted validator with the native model off:
// the script's own rules for ops, queries, lists, media queries and tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/validation/TrustedValidatorSupport.h"

namespace bw {
namespace {

using test::bootOps;

// The static keeps one set of resources for the whole test process, so the bundle directory isn't
// opened again for each validator.
std::shared_ptr<const SandboxResources> builtResources() {
    static auto resources = std::make_shared<SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

class ValidatorBundle : public test::TrustedValidatorFixture {
protected:
    // Leaves a light-theme validator that has already taken the boot ops, with the diagnostics log
    // emptied, so a test sees only what its own ops report. It is also called from inside a test
    // to start over with a new validator.
    void SetUp() override {
        // Must come before create, so that tables cached by an earlier test don't stand in for
        // those of this bundle.
        TrustedValidator::clearTablesCache();
        auto made = TrustedValidator::create("light", builtResources(), nullptr, diags.sink());
        ASSERT_TRUE(made) << TrustedValidator::describe(made.error());
        v = tracked(made.value());
        v->processOps(bootOps);
        diags.clear();
    }
    void TearDown() override {
        // The fixture's own reference goes first; the base teardown then runs without this class
        // still holding the validator.
        v.reset();
        TrustedValidatorFixture::TearDown();
    }

    std::string run(const std::string& ops) { return v->processOps(ops); }

    std::shared_ptr<TrustedValidator> v;
};

TEST_F(ValidatorBundle, LoadsFromBytecodeWithTheNativeTables) {
    EXPECT_EQ(v->bundleSource(), "bytecode");
    // The tables the script answers are the very ones the native validator is built with.
    v->useNativeModel(true);
    // Read back after the switch, because the request alone doesn't show that the native model
    // took over; an empty log shows that nothing was reported on the way.
    EXPECT_TRUE(v->usesNativeModel());
    EXPECT_TRUE(diags.all().empty());
    auto tables = NativeValidatorTables::parse(recommendedValidatorTablesJSON());
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->limbo, 0);
}

// Attributes go in as an object and come out as a list of pairs. A null expectation means the
// output is checked by parts, and an empty one stands for an empty op list. Note the two links: a
// refused href becomes # plus a data-bx-link marker, while #top passes without the marker. An
// unknown x-card turns into a span that records its tag in data-bx-tag.
TEST_F(ValidatorBundle, ScriptPathCleansOps) {
    const std::pair<const char*, const char*> cases[] = {
        {R"j([{"op":"el","id":5,"tag":"DIV","attrs":{"class":"a","onclick":"x()","OnError":"y"}}])j",
         R"([{"op":"el","id":5,"tag":"div","attrs":[["class","a"]]}])"},
        {R"j([{"op":"el","id":5,"tag":"a","attrs":{"href":"javascript:alert(1)"}}])j",
         R"([{"op":"el","id":5,"tag":"a","attrs":[["href","#"],["data-bx-link",""]]}])"},
        {R"([{"op":"el","id":5,"tag":"a","attrs":{"href":"#top"}}])",
         R"([{"op":"el","id":5,"tag":"a","attrs":[["href","#top"]]}])"},
        {R"([{"op":"el","id":5,"tag":"script"},{"op":"ins","id":5,"parent":4,"before":null}])", ""},
        {R"([{"op":"el","id":5,"tag":"x-card"}])",
         R"([{"op":"el","id":5,"tag":"span","attrs":[["data-bx-tag","x-card"]]}])"},
        {R"j([{"op":"el","id":5,"tag":"p","attrs":{"style":"color: red; background: url(x)"}}])j",
         R"([{"op":"el","id":5,"tag":"p","attrs":[["style","color: red"]]}])"},
        {R"([{"op":"comment","id":5,"data":"hidden"},{"op":"ins","id":5,"parent":4,"before":null}])", ""},
        {R"([{"op":"text","id":5,"data":"hi"},{"op":"ins","id":5,"parent":4,"before":null}])",
         R"([{"op":"text","id":5,"data":"hi"},{"op":"ins","parent":4,"id":5,"before":null}])"},
        {R"([{"op":"el","id":5,"tag":"img","attrs":{"src":"https://tracker/x.png"}}])", nullptr},
        {R"([{"op":"el","id":2,"tag":"p"}])", ""},
        {R"([{"op":"bogus","id":5}])", ""},
    };
    for (const auto& [ops, expected] : cases) {
        // The rows nearly all create id 5, so each needs a validator whose mirror doesn't hold it
        // yet.
        SetUp();
        std::string out = run(ops);
        if (expected == nullptr) {
            // The image element survives with a placeholder marker, but the refused address must
            // not appear anywhere in the output, and it is reported once.
            EXPECT_NE(out.find("data-bx-placeholder"), std::string::npos) << out;
            EXPECT_EQ(out.find("tracker"), std::string::npos) << out;
            EXPECT_EQ(diags.messages("url-blocked").size(), 1u);
        } else {
            EXPECT_EQ(out, *expected ? expected : "[]") << ops;
        }
    }
}

TEST_F(ValidatorBundle, LimitsStopTheWidget) {
    std::string many = "[";
    // Builds 10001 ops, one more than the batch maximum. The comma goes before each op except the
    // first.
    for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + R"({"op":"rm","id":9})";
    EXPECT_EQ(run(many + "]"), "[]");
    auto reason = v->stopped();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "Ops limit exceeded: 10001 operations in one batch (max 10000)");
    // The stop outlasts the batch that caused it: even this harmless single op now yields nothing.
    EXPECT_EQ(v->processOpsForRenderer(R"([{"op":"el","id":5,"tag":"p"}])", {}, false),
              TrustedValidator::RenderBatch::none());
    // A pooled validator forgets the widget: its mirror, its stop.
    v->reset("light");
    EXPECT_EQ(v->stopped(), std::nullopt);
    // The one remaining node is the document itself, so the boot ops would have to be sent again.
    EXPECT_EQ(v->nodeCount(), 1);
}

TEST_F(ValidatorBundle, QueriesNameOnlyRenderedElements) {
    // Sets up three kinds of id: 5 is rendered, 6 was refused as a script element, and 7 was never
    // created. Queries about 6 and 7 must both fail.
    run(R"([{"op":"el","id":5,"tag":"p"},{"op":"ins","id":5,"parent":4,"before":null},{"op":"el","id":6,"tag":"script"}])");
    // An accepted query is rebuilt from its known fields, which is why extra disappears. One bad
    // id or property name refuses the whole query rather than being left out of it.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"q":"viewport","extra":1})", R"({"q":"viewport"})"},
        {R"({"q":"rects","ids":[5,4]})", R"({"q":"rects","ids":[5,4]})"},
        {R"({"q":"rects","ids":[5,6]})", std::nullopt},
        {R"({"q":"box","id":7})", std::nullopt},
        {R"({"q":"scroll","id":5,"extra":1})", R"({"q":"scroll","id":5})"},
        {R"({"q":"scroll","id":6})", std::nullopt},
        {R"({"q":"style","id":5,"props":["color","--x"]})", R"({"q":"style","id":5,"props":["color","--x"]})"},
        {R"({"q":"style","id":5,"props":["a b"]})", std::nullopt},
        {R"j({"q":"matchMedia","query":"(min-width: 10px)"})j", R"j({"q":"matchMedia","query":"(min-width: 10px)"})j"},
        {R"({"q":"navigate","url":"x"})", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(v->validateQuery(query), expected) << query;
    // Lists are filtered entry by entry instead: unload, the number 3, the second click and
    // resize:6 go, and the order of the rest holds.
    EXPECT_EQ(v->validateListen(R"(["click","unload","resize:5","resize:6",3,"click"])"), R"(["click","resize:5"])");
    EXPECT_EQ(v->validatePreventDefault(R"(["wheel:5","submit:*","wheel:6","beforeunload:*"])"),
              R"(["wheel:5","submit:*"])");
}

// The theme is settled by the validator, so a matching scheme becomes a width test that holds at
// every width, and the other one a test that can't hold. A query with url() matches nothing, and a
// blank one matches all.
TEST_F(ValidatorBundle, MediaQueriesFollowTheTheme) {
    const std::pair<const char*, const char*> cases[] = {
        {"(prefers-color-scheme: light)", "(min-width: 0px)"},
        {"screen and (PREFERS-COLOR-SCHEME:dark)", "screen and (max-width: -1px)"},
        {"url(x)", "not all"},
        {" ", "all"},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(v->rewriteMediaQuery(query), expected) << query;
    v->setTheme("dark");
    EXPECT_EQ(v->rewriteMediaQuery("(prefers-color-scheme: dark)"), "(min-width: 0px)");
}

TEST_F(ValidatorBundle, SheetsKeepOnlySafeRules) {
    // The sheet's text arrives as a child text node, but the result is a single css op on the
    // style element 5, with @import, @font-face and the url() declaration left out.
    std::string out = run(
        R"([{"op":"el","id":5,"tag":"style"},{"op":"ins","id":5,"parent":3,"before":null},)"
        R"({"op":"text","id":6,"data":"@import url(x.css); p{color:red;background:url(y)} @media (prefers-color-scheme: dark){a{color:white}} @font-face{src:url(f)}"},)"
        R"({"op":"ins","id":6,"parent":5,"before":null}])");
    EXPECT_NE(out.find(R"({"op":"css","id":5,"text":"p{color: red}@media (max-width: -1px){a{color: white}}"})"),
              std::string::npos)
        << out;
    // Changing the theme returns the sheet again with its media query now true, so the dark rule
    // has to be kept while light is active.
    EXPECT_EQ(v->setTheme("dark"), R"([{"op":"css","id":5,"text":"p{color: red}@media (min-width: 0px){a{color: white}}"}])");
}

}  // namespace
}  // namespace bw
