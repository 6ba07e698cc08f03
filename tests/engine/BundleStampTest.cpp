/*
 * Pins how a version stamp, the comment on a bundle's first line, is written, read and compared
 * with the glue's own. The glue's line must parse back to an equal stamp, and a damaged line must
 * give no stamp at all. A bundle is refused when it has no stamp or another protocol, while a
 * different version alone is accepted.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/engine/BundleStamp.h"

using bw::BundleStamp;

namespace {
// Spelled out by hand, so a new version or protocol in the glue has to be entered here and in the
// literal texts below.
const std::string kGlueLine = "/* widget-sandbox version=0.6.5 protocol=1 profile=1 sdk=1 */";
const std::string kClosing =
    ": the bundles and the glue must come from one release (rebuild the bundles with scripts/build-bundles)";
}  // namespace

TEST(BundleStamp, GlueTextForms) {
    EXPECT_EQ(BundleStamp::glue().line(), kGlueLine);
    EXPECT_EQ(BundleStamp::glue().description(), "widget-sandbox 0.6.5 (protocol 1, profile 1, sdk 1)");
    EXPECT_EQ(BundleStamp::parse(kGlueLine + "\nvar x = 1;"), BundleStamp::glue());
}

TEST(BundleStamp, Parses) {
    struct Case { std::string text; std::optional<BundleStamp> stamp; };
    // Fields may come in any order, an unknown key such as build is skipped, and the last of a
    // repeated key wins (007, then 5, gives 5). A value runs on past a second equals sign.
    // Separators are single spaces, and numbers have at most six digits and no sign.
    const Case cases[] = {
        {"/* widget-sandbox version=9.9.9 protocol=1 profile=1 sdk=1 */", BundleStamp{"9.9.9", 1, 1, 1}},
        {"/* widget-sandbox sdk=3 build=42 version=a=b protocol=007 profile=2 protocol=5 */\n",
         BundleStamp{"a=b", 5, 2, 3}},
        {"/* widget-sandbox version=1  protocol=1 profile=1 sdk=1 */", std::nullopt},
        {"/* widget-sandbox  version=1 protocol=1 profile=1 sdk=1 */", std::nullopt},
        {"/* widget-sandbox version=1 protocol=1 profile=1 sdk=1  */", std::nullopt},
        {"/* widget-sandbox version=1 protocol=+1 profile=1 sdk=1 */", std::nullopt},
        {"/* widget-sandbox version=1 protocol=1234567 profile=1 sdk=1 */", std::nullopt},
        {"/* widget-sandbox version=1 protocol=123456 profile=1 sdk=1 */", BundleStamp{"1", 123456, 1, 1}},
        {"/* widget-sandbox version=1 protocol=1 profile=1 */", std::nullopt},
        {"/* widget-sandbox version= protocol=1 profile=1 sdk=1 */", std::nullopt},
        {"/* widget-sandbox version=1 =x protocol=1 profile=1 sdk=1 */", std::nullopt},
        {"/* widget-sandbox version=1 flag protocol=1 profile=1 sdk=1 */", std::nullopt},
        {kGlueLine.substr(0, kGlueLine.size()) + "\r\n", std::nullopt},
        {"", std::nullopt},
        {"\n" + kGlueLine, std::nullopt},
        {"/* widget-sandbox */", std::nullopt},
        {"/*", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BundleStamp::parse(c.text), c.stamp) << c.text;
}

TEST(BundleStamp, Refusals) {
    EXPECT_EQ(BundleStamp::refusal(kGlueLine + "\ncode", "sandbox-bundle.js"), std::nullopt);
    EXPECT_EQ(BundleStamp::refusal("/* widget-sandbox version=9.9.9 protocol=1 profile=1 sdk=1 */", "x.js"),
              std::nullopt);
    // Both versions are 0.6.5, so protocol 2 against 1 is what refuses it; the text opens with the
    // name passed in.
    EXPECT_EQ(BundleStamp::refusal("/* widget-sandbox version=0.6.5 protocol=2 profile=1 sdk=1 */\n",
                                   "sandbox-bundle.js"),
              "sandbox-bundle.js is widget-sandbox 0.6.5 (protocol 2, profile 1, sdk 1), this glue is "
              "widget-sandbox 0.6.5 (protocol 1, profile 1, sdk 1)" + kClosing);
    EXPECT_EQ(BundleStamp::refusal("var x;", "validator-bundle.js"),
              "validator-bundle.js has no version stamp, this glue is widget-sandbox 0.6.5 (protocol 1, profile 1, "
              "sdk 1)" + kClosing);
}
