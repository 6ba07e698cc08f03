/*
 * Checks how validator tables are read from JSON text, how the small readers treat node ids,
 * canvas sizes and string lengths, and what the shipped tables must hold. The parsing tests start
 * from one minimal document, splice in or swap parts of it, and look either for an empty result or
 * for the fields that came out. The reader tests need no tables and pass values in directly. The
 * last test guards data rather than parsing: it inspects the recommended tables and runs their
 * placeholder through the URL policy.
 */
#include <gtest/gtest.h>

#include <string>

#include "WidgetSandbox/validation/NativeValidatorTables.h"
#include "WidgetSandbox/validation/URLPolicy.h"

namespace bw {
namespace {

// Every required key with the smallest shape; `extra` is spliced in before the limits.
std::string minimalTables(const std::string& extra = "", const std::string& limits = "[1, 2, 3, 4, 5, 6]") {
    // `extra` must end with its own comma. It may repeat a key already written here, such as the
    // empty `methods`; the tests count on the later copy winning.
    return R"({"html":["div"],"svg":[["svg","svg"]],"dropped":["script"],"attrs":["id"],"silent":[],)"
           R"("url":["href"],"css":[],"anim":[],"animTags":[],"fragTags":[],"svgCase":[],"mime":["image/png"],)"
           R"("placeholder":"p","props":[],"methods":[],)" +
           extra + R"("limits":)" + limits + "}";
}

TEST(ValidatorTables, MinimalTablesTakeTheDefaults) {
    auto t = NativeValidatorTables::parse(minimalTables());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->svgAttributes, t->attributes);
    EXPECT_EQ(t->securityDropped, t->dropped);
    EXPECT_TRUE(t->replace.empty());
    // Limits are read by position: the first of the six lands in `maxNodes`, the last in `limbo`.
    EXPECT_EQ(t->maxNodes, 1);
    EXPECT_EQ(t->limbo, 6);
    EXPECT_EQ(t->textBudget, 0);
    EXPECT_EQ(t->maxCanvasPixels, 0);
    EXPECT_EQ(t->maxLiveAnims, 1024);
    EXPECT_FALSE(t->stop);
    EXPECT_EQ(t->textAttributes, (TextSet{"value", "placeholder", "alt", "label", "title"}));
    EXPECT_EQ(t->textAttributePrefixes, (std::vector<std::string>{"data-", "aria-"}));
}

TEST(ValidatorTables, ShapesThatMakeTheTablesUnreadable) {
    // The `html` case swaps the 7 characters of `["div"]` for a mixed array. Its offset comes from
    // a second, identical string, so it fits the first.
    const std::pair<const char*, std::string> cases[] = {
        {"five limits", minimalTables("", "[1,2,3,4,5]")},
        {"seven limits", minimalTables("", "[1,2,3,4,5,6,7]")},
        {"a string among six limits", minimalTables("", R"([1,2,3,4,5,"6"])")},
        {"a limit beyond 64 bits", minimalTables("", "[1,2,3,4,5,1e300]")},
        {"a number in html", std::string(minimalTables()).replace(minimalTables().find(R"(["div"])"), 7, R"(["div",1])")},
        {"a methods entry of three", minimalTables(R"("methods":[["a",1,2]],)")},
        {"not JSON", "{"},
        {"an array", "[]"},
    };
    for (const auto& [label, text] : cases) EXPECT_FALSE(NativeValidatorTables::parse(text)) << label;
}

TEST(ValidatorTables, OptionalKeysOfTheWrongShapeCountAsAbsent) {
    // A number among the `svgAttrs` strings discards the whole list, so the fallback to
    // `attributes` applies, while in a property's tag list only the number is dropped. The method
    // value 1.9 is cut to 1.
    auto t = NativeValidatorTables::parse(minimalTables(
        R"("svgAttrs":["x",1],"stop":"true","props":[["p","string",null],["q","number",["a",1,"b"]]],)"
        R"("methods":[["scrollIntoView",1.9]],"replace":[["x"]],"textBudget":"5",)"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->svgAttributes, t->attributes);
    EXPECT_FALSE(t->stop);
    EXPECT_EQ(t->textBudget, 0);
    EXPECT_FALSE(t->props.at("p").tags);
    EXPECT_EQ(t->props.at("q").tags, (TextSet{"a", "b"}));
    EXPECT_EQ(t->methods.at("scrollIntoView"), 1);
}

TEST(ValidatorTables, NodeIdsAndResizeCommands) {
    using namespace ValidatorReaders;
    // Valid ids run from 2 to 2147483647. A fraction such as 2.5 is refused, not rounded.
    for (double bad : {1.0, 0.0, -2.0, 2.5, 2147483648.0}) {
        JSONValue v = JSONValue::number(bad);
        EXPECT_FALSE(nodeID(&v)) << bad;
    }
    JSONValue text = JSONValue::string("3");
    EXPECT_FALSE(nodeID(&text));
    EXPECT_FALSE(nodeID(nullptr));
    JSONValue two = JSONValue::number(2), top = JSONValue::number(2147483647);
    EXPECT_EQ(nodeID(&two), 2);
    EXPECT_EQ(nodeID(&top), 2147483647);

    auto cmds = JSONValue::parse(
        R"([["r",16384,0],["r",16385,10],["r",-1,10],["r",10],["r",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],["r",10.7,20.2]])");
    auto resizes = canvasResizes(*cmds->asArray());
    // Only commands 0 and 5 survive: 16384 is the largest side and zero is allowed, but 16385, -1,
    // a lone size and sixteen arguments are skipped. The first field keeps the command's index in
    // the input, and 10.7 by 20.2 becomes 10 by 20.
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0], (CanvasResize{0, 0, 16384, 0}));
    EXPECT_EQ(resizes[1], (CanvasResize{5, 0, 10, 20}));
}

TEST(ValidatorTables, LengthsAreCountedInUTF16Units) {
    using namespace ValidatorReaders;
    // The result is empty when the text fits, limit included; otherwise it holds the measured
    // length.
    EXPECT_FALSE(overLength("abc", 3));
    EXPECT_EQ(overLength("abcd", 3), 4);
    // Four UTF-8 bytes, two UTF-16 units.
    EXPECT_FALSE(overLength("\xF0\x9F\x98\x80", 2));
    // Eight bytes and two code points, yet the answer must be 4, so neither of those counts would
    // pass.
    EXPECT_EQ(overLength("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3), 4);
    EXPECT_TRUE(equalsIgnoringASCIICase("WiDtH", "width"));
    EXPECT_FALSE(equalsIgnoringASCIICase("widths", "width"));
}

// The shipped tables are what keeps a widget's document harmless; these are their invariants.
TEST(ValidatorTables, RecommendedTablesKeepTheirSafetyInvariants) {
    const NativeValidatorTables& t = recommendedValidatorTables();
    EXPECT_TRUE(t.stop) << "document limits stop the widget";
    // `nodeID` accepts 2 to 2147483647, so a value outside that range can't be named by an id it
    // lets through.
    EXPECT_TRUE(t.limbo < 2 || t.limbo > 2147483647) << "the holding node is no widget id";
    EXPECT_EQ(t.limbo, 0);
    EXPECT_GT(t.maxDocumentNodes, 0);
    EXPECT_GT(t.maxNestingDepth, 0);
    EXPECT_GT(t.maxCanvasPixels, 0);
    EXPECT_GT(t.textBudget, 0);
    EXPECT_LE(t.maxAttr, t.maxText);
    for (const char* tag : {"script", "iframe", "frame", "frameset", "object", "embed", "applet", "base", "link",
                            "meta", "portal", "template", "noscript", "foreignobject"}) {
        EXPECT_TRUE(t.securityDropped.count(tag)) << tag;
        EXPECT_FALSE(t.html.count(tag)) << tag;
        EXPECT_FALSE(t.svg.count(tag)) << tag;
    }
    for (const char* name : {"srcdoc", "is", "http-equiv", "href", "src", "srcset", "action", "formaction",
                             "xlink:href", "poster", "background", "ping", "style"}) {
        // A listed name may be an allowed attribute only if it is also in `url`: `href` in both
        // sets passes, in `attributes` alone it fails. `style` is exempt.
        EXPECT_FALSE(t.attributes.count(name) && !t.url.count(name) && std::string(name) != "style") << name;
        EXPECT_FALSE(t.svgAttributes.count(name) && !t.url.count(name) && std::string(name) != "style") << name;
    }
    // `rfind` with position 0 matches only at the start, so `onclick` fails but `icon` would pass.
    for (const auto& name : t.attributes) EXPECT_NE(name.rfind("on", 0), 0u) << name;
    // Here a match anywhere in the name fails, and case counts: `innerHTML` is caught by `HTML`.
    for (const auto& [name, property] : t.props)
        for (const char* bad : {"HTML", "src", "href", "width", "height", "style", "on"})
            EXPECT_EQ(name.find(bad), std::string::npos) << name;
    EXPECT_EQ(t.methods.at("scrollIntoView"), 4);
    EXPECT_FALSE(t.mime.count("image/svg+xml"));
    // The placeholder must come back from the policy unchanged, under the same MIME list that
    // ships with it.
    EXPECT_EQ(URLPolicy::checkURLValue(t.placeholder, true, t.mime), t.placeholder);
}

}  // namespace
}  // namespace bw
