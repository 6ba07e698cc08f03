/*
 * Checks that usda text parses into a layer of prims and properties, and that malformed or
 * excessive text yields an error. One broad sample covers metadata, time samples, string escapes,
 * relative paths and variants, and its prims are then looked up by absolute path. Two short texts
 * cover the older header and mixed line endings. A table of bad texts, each built to fail for its
 * own reason, goes through the same readText call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "modelpreview/import/usd/UsdaReader.h"

namespace bw::Usd {
namespace {

TEST(UsdaReader, ReadsTheGrammarThePreviewerUses) {
    const auto layer = readText(R"(#usda 1.0
(
    "layer comment"
    defaultPrim = "World"
    upAxis = "Z"
    metersPerUnit = 1e-2
    subLayers = [@./other.usda@ (offset = 10; scale = 2), @more.usda@]
    customLayerData = { string author = "x"  dictionary nested = { int[] a = [1, 2,] } }
)

/* a block
   comment */
def Xform "World" (
    kind = "component"
    prepend references = @./ref.usda@</Ref>
    variants = { string look = "red" }
    prepend apiSchemas = ["MaterialBindingAPI"]
)
{
    // a line comment
    uniform token[] xformOpOrder = ["xformOp:orient", 'xformOp:translate']
    quatf xformOp:orient = (1, 0.5, 0.25, 0.125)
    double3 xformOp:translate.timeSamples = {
        10: (3, 3, 3),
        2.5: (1, -2e1, inf),
    }
    custom string note = "tab\there \"quoted\" \x41\101 \q"
    string multi = """two
lines"""
    rel material:binding = <Looks/M> (bindMaterialAs = "strongerThanDescendants")
    color3f inputs:c.connect = <../World/Looks/M.outputs:rgb>
    float3[] extent.spline = { bezier, 1: 5; }
    reorder nameChildren = ["Looks", "Inner"]

    variantSet "look" = {
        "red" { def "OnlyInAVariant" {} }
    }

    def "Looks" { def Material "M" {} }
    over "Inner" (active = false) {}
}
)");
    ASSERT_TRUE(layer) << layer.error();
    EXPECT_EQ(layer->defaultPrim, "World");
    EXPECT_EQ(layer->upAxis, "Z");
    // Compared exactly, so 1e-2 must parse to the same double as the literal 0.01.
    EXPECT_EQ(layer->metersPerUnit, 0.01);
    EXPECT_EQ(layer->rootPrims, std::vector<std::string>{"World"});
    const auto& world = layer->prims.at("/World");
    EXPECT_EQ(world.typeName, "Xform");
    EXPECT_EQ(world.specifier, Specifier::def);
    EXPECT_EQ(world.children, (std::vector<std::string>{"Looks", "Inner"}));
    // A prim written inside a variant must not appear as a plain child of the prim that owns the
    // set.
    EXPECT_FALSE(layer->prims.contains("/World/OnlyInAVariant"));
    // An inactive prim stays in the layer with its flag cleared; the reader does not drop it.
    EXPECT_FALSE(layer->prims.at("/World/Inner").active);
    EXPECT_EQ(layer->prims.at("/World/Inner").specifier, Specifier::over);
    EXPECT_EQ(layer->prims.at("/World/Looks/M").typeName, "Material");

    const auto& props = world.properties;
    EXPECT_EQ(props.at("xformOpOrder").value.texts, (std::vector<std::string>{"xformOp:orient", "xformOp:translate"}));
    // Text writes a quaternion real part first; the layer keeps (i, j, k, real).
    EXPECT_EQ(props.at("xformOp:orient").value.numbers, (std::vector<double>{0.5, 0.25, 0.125, 1}));
    const auto& translate = props.at("xformOp:translate");
    ASSERT_TRUE(translate.firstSample);
    // The sample at 10 is written before the one at 2.5, so this proves that firstSample is chosen
    // by time and not by order in the text. The infinity must survive as a number.
    EXPECT_EQ(translate.firstSample->numbers, (std::vector<double>{1, -20, HUGE_VAL}));
    // \x41 is hexadecimal and \101 octal, and both give A. The unknown escape \q loses its
    // backslash and keeps the letter.
    EXPECT_EQ(props.at("note").value.texts.front(), "tab\there \"quoted\" AA q");
    EXPECT_EQ(props.at("multi").value.texts.front(), "two\nlines");
    // Relative targets resolve against the prim that holds the property: Looks/M inside /World
    // becomes /World/Looks/M.
    EXPECT_EQ(props.at("material:binding").targets, std::vector<std::string>{"/World/Looks/M"});
    EXPECT_EQ(props.at("material:binding").bindMaterialAs, "strongerThanDescendants");
    // The connection is filed under the attribute name without its .connect suffix. From /World,
    // the leading .. goes up to the root and World comes back down.
    EXPECT_EQ(props.at("inputs:c").targets, std::vector<std::string>{"/World/Looks/M.outputs:rgb"});
}

TEST(UsdaReader, AcceptsTheLegacyHeaderAndLineEndings) {
    // The first line ends in CR LF and the later ones in a lone CR, so both must count as line
    // ends.
    EXPECT_TRUE(readText("#sdf 1.4.32\r\ndef \"A\"\r{\r}\r"));
    // A header with no newline after it and no prims is still a valid, empty layer.
    EXPECT_TRUE(readText("#usda 1.0"));
}

TEST(UsdaReader, RefusesBadText) {
    std::string deep = "#usda 1.0\n";
    // The braces are closed again below, so the text is well formed and has to be refused for its
    // depth. A parser that recursed freely here could exhaust the stack.
    for (int i = 0; i < 100'000; ++i) deep += "def \"P\" {\n";
    for (int i = 0; i < 100'000; ++i) deep += "}\n";
    std::string deepTuple = "#usda 1.0\ndef \"A\" { float3 x = " + std::string(1000, '(') + "}";
    // 2 << 20 is 2,097,152 characters. The string is properly closed, which leaves its length as
    // the reason to refuse it.
    const std::string longString = "#usda 1.0\ndef \"A\" { string s = \"" + std::string(2 << 20, 'a') + "\" }";
    const std::vector<std::pair<const char*, std::string>> cases{
        {"100,000 nested prims", deep},
        {"deep tuple", deepTuple},
        {"token too long", longString},
        {"other major version", "#usda 2.0\n"},
        {"no header", "def \"A\" {}"},
        {"unterminated prim", "#usda 1.0\ndef \"A\" {"},
        {"unterminated string", "#usda 1.0\ndef \"A\" { string s = \"abc }"},
        {"newline in a string", "#usda 1.0\ndef \"A\" { string s = \"a\nb\" }"},
        {"unterminated comment", "#usda 1.0\n/* def \"A\" {}"},
        {"unterminated asset", "#usda 1.0\ndef \"A\" { asset a = @x.png }"},
        {"bad number", "#usda 1.0\ndef \"A\" { float a = 1.2.3 }"},
        {"bad prim name", "#usda 1.0\ndef \"a/b\" {}"},
        {"path above the root", "#usda 1.0\ndef \"A\" { rel r = <../../B> }"},
        {"repeated sample time", "#usda 1.0\ndef \"A\" { float a.timeSamples = { 1: 2, 1: 3 } }"},
        {"not-a-number sample time", "#usda 1.0\ndef \"A\" { float a.timeSamples = { nan: 2 } }"},
        {"truncated time samples", "#usda 1.0\ndef \"A\" { float a.timeSamples = { 1: "},
        {"garbage", "#usda 1.0\n}}}"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which text was accepted.
    for (const auto& [name, text] : cases) EXPECT_FALSE(readText(text)) << name;
}

}  // namespace
}  // namespace bw::Usd
