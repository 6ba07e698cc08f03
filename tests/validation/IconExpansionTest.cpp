#include <gtest/gtest.h>

#include <map>

#include "WidgetSandbox/validation/IconExpander.h"

namespace bw {
namespace {

class IconExpansionTest : public ::testing::Test {
protected:
    // The callbacks write to answers, asked and diags through this. Those members are declared
    // before icons, so they are built before it and destroyed after it; keep that order.
    IconExpansionTest()
        : icons([this](std::string_view token) -> std::optional<std::string> {
                    // Counting comes before the lookup, so prepared and default answers are both
                    // counted and a test can tell a cached token from one asked again.
                    ++asked[std::string(token)];
                    auto it = answers.find(std::string(token));
                    if (it != answers.end()) return it->second;
                    // Tokens without a prepared answer get a PNG data URL ending in the text after
                    // the five characters "icon:", so icon:first gives ...AAAAfirst and each token
                    // has its own recognisable image.
                    return "data:image/png;base64,AAAA" + std::string(token.substr(5));
                },
                [] { return TextSet{"image/png"}; },
                [this](std::string_view kind, std::string_view detail) {
                    diags.emplace_back(std::string(kind) + ":" + std::string(detail));
                },
                *IconExpander::makeStandInPrefix()) {
        icons.startBatch();
    }
    std::string sub(int index) const {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", index);
        return icons.standInPrefix() + digits;
    }

    std::map<std::string, std::optional<std::string>> answers;
    std::map<std::string, int> asked;
    std::vector<std::string> diags;
    IconExpander icons;
};

// A token counts at the very start of src, or inside url( in style. Attributes named data or text,
// and a missing name, leave it alone.
TEST_F(IconExpansionTest, WhereTokensAreExpanded) {
    EXPECT_FALSE(icons.expandAttribute("plain value", "src"));
    EXPECT_FALSE(icons.expandAttribute("url(ICON:x)", "style"));
    EXPECT_EQ(icons.expandAttribute("icon:a", "src"), sub(0));
    EXPECT_FALSE(icons.expandAttribute("icon:a", "data"));
    EXPECT_FALSE(icons.expandAttribute("icon:a", "text"));
    EXPECT_FALSE(icons.expandAttribute("icon:a", std::nullopt));
    // A space may stand between the quote and the token, but the next case shows that one between
    // the bracket and the quote stops the expansion.
    EXPECT_EQ(icons.expandAttribute("background:url(' icon:a')", "style"), "background:url(' " + sub(0) + "')");
    EXPECT_FALSE(icons.expandAttribute("background:url( 'icon:a')", "style"));
    EXPECT_EQ(icons.expandText(R"({"op":"attr","name":"src","value":"icon:b"})"),
              R"({"op":"attr","name":"src","value":")" + sub(1) + R"("})");
    // In JSON the "value" member is expanded, while the "data" member of a text op stays as
    // written.
    EXPECT_EQ(icons.expandText(R"({"op":"text","data":"icon:b"})"), R"({"op":"text","data":"icon:b"})");
    EXPECT_EQ(icons.expandText("{\"value\":\"x:url(\\\"\nicon:b)\"}"), "{\"value\":\"x:url(\\\"\n" + sub(1) + ")\"}");
    // icon:a was expanded twice above but asked for once; the second use came from the cache.
    EXPECT_EQ(asked["icon:a"], 1);
    EXPECT_EQ(asked["icon:b"], 1);
}

TEST_F(IconExpansionTest, OnlyWellFormedSpacesMayStandBeforeTheToken) {
    // U+3000 is a space; its lead byte before two ASCII bytes is not, and must not swallow them.
    EXPECT_EQ(icons.expandAttribute("url(\xE3\x80\x80icon:a)", "style"), "url(\xE3\x80\x80" + sub(0) + ")");
    EXPECT_FALSE(icons.expandAttribute("url(\xE3@@icon:a)", "style"));
    EXPECT_FALSE(icons.expandAttribute("url(\xE3\x80icon:a)", "style"));
    const std::string json = "{\"value\":\"url(\xC2 icon:a)\"}";
    EXPECT_EQ(icons.expandText(json), json);
}

// Each answer fails in its own way: a type outside the accepted set, a URL that is not a data URL,
// too many bytes, a quote and bracket that would end a url(), a space in the payload, and no
// answer. Resolving twice shows that the refusal is remembered too.
TEST_F(IconExpansionTest, UnusableAnswersAreDecidedOnce) {
    answers["icon:gif"] = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    answers["icon:web"] = "https://example.org/i.png";
    answers["icon:big"] = "data:image/png;base64," + std::string(70000, 'A');
    answers["icon:quote"] = "data:image/png;base64,AAAA\")";
    answers["icon:space"] = "data:image/png;base64,AA AA";
    answers["icon:none"] = std::nullopt;
    for (const char* token : {"icon:gif", "icon:web", "icon:big", "icon:quote", "icon:space", "icon:none"}) {
        EXPECT_FALSE(icons.resolve(token)) << token;
        EXPECT_FALSE(icons.resolve(token)) << token;
        EXPECT_EQ(asked[token], 1) << token;
    }
    EXPECT_EQ(icons.imageCount(), 0u);
}

TEST_F(IconExpansionTest, BatchAndWidgetLimits) {
    // Ten distinct tokens are used 1024 times, so cached uses count toward the batch limit as
    // well. The two refusals that follow share one diagnostic.
    for (int i = 0; i < 1024; ++i) EXPECT_TRUE(icons.resolve("icon:a" + std::to_string(i % 10)));
    EXPECT_FALSE(icons.resolve("icon:a1"));
    EXPECT_FALSE(icons.resolve("icon:a2"));
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0], "icon-limit:more than 1024 icon: URLs in one batch");
    icons.startBatch();
    EXPECT_TRUE(icons.resolve("icon:a1"));
    // a0 to a9 are ten tokens and t10 to t255 add 246, which makes 256. The next new token is
    // therefore the 257th.
    for (int i = 10; i < 256; ++i) icons.resolve("icon:t" + std::to_string(i));
    EXPECT_FALSE(icons.resolve("icon:another"));
    EXPECT_EQ(diags.back(), "icon-limit:more than 256 distinct icon: tokens or 2097152 bytes of icons in this widget");
    EXPECT_TRUE(icons.resolve("icon:a5")) << "a cached token still expands";
    std::string flood;
    // 2000 uses in a fresh batch: the first 1024 can be expanded and the rest keep their icon:
    // text.
    for (int i = 0; i < 2000; ++i) flood += "url(icon:a" + std::to_string(i % 5) + ") ";
    icons.startBatch();
    auto expanded = icons.expandAttribute(flood, "style");
    ASSERT_TRUE(expanded);
    EXPECT_NE(expanded->find("url(icon:a"), std::string::npos) << "the tokens past the limit stay as written";
}

TEST_F(IconExpansionTest, RestoreSwapsSubstitutesBack) {
    auto a = icons.resolve("icon:first");
    ASSERT_TRUE(a);
    // Two lookalikes that must survive: the prefix with one digit where three are needed, and 999,
    // an index that was not handed out.
    std::string text = "x " + *a + " y " + icons.standInPrefix() + "7" + " z " + icons.standInPrefix() + "999";
    IconExpander::RestoreBudget budget;
    EXPECT_EQ(icons.restore(text, budget), "x data:image/png;base64,AAAAfirst y " + icons.standInPrefix() + "7 z " +
                                               icons.standInPrefix() + "999");
    EXPECT_FALSE(icons.restore("no substitutes here at all, none at all, none whatsoever", budget));

    std::vector<WidgetOp> ops{WidgetOp::makeAttribute(5, "src", *a), WidgetOp::makeStyle(5, "background", "url(" + *a + ")", false),
                              WidgetOp::makeElement(6, "img", false, {{"src", *a}}), WidgetOp::makeRemove(7)};
    auto restored = icons.restore(ops);
    EXPECT_EQ(restored[0].value, "data:image/png;base64,AAAAfirst");
    EXPECT_EQ(restored[1].value, "url(data:image/png;base64,AAAAfirst)");
    EXPECT_EQ(restored[2].attributes[0].second, "data:image/png;base64,AAAAfirst");
    EXPECT_EQ(restored[3], ops[3]);

    budget = {};
    budget.remaining = 40;
    std::string twice = *a + " " + *a;
    auto partly = icons.restore(twice, budget);
    EXPECT_TRUE(budget.overflowed);
    EXPECT_EQ(partly, "data:image/png;base64,AAAAfirst " + *a);
    icons.reportRestoreOverflow(budget);
    EXPECT_EQ(diags.back(), "icon-limit:icon: URLs over 2097152 bytes in one batch of validated ops");
}

TEST_F(IconExpansionTest, StandInPrefixesDifferPerInstance) {
    auto one = IconExpander::makeStandInPrefix();
    auto two = IconExpander::makeStandInPrefix();
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(one->size(), two->size());
    EXPECT_TRUE(IconExpansion::mentionsIcon("x url(Icon:y)"));
}

}  // namespace
}  // namespace bw
