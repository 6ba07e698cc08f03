/*
 * Checks the small value types of the widget protocol: how their texts are parsed and how they are
 * written as JSON. Enum texts match exactly, absent members are left out, and numbers that JSON
 * cannot hold are replaced or dropped depending on the type. Most results are compared by content
 * through matchesJSON, and as exact text where the digits matter. The final test follows an
 * SdkPolicy::Action into a WidgetAction, including the cases with no result. The tests are
 * independent of one another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "WidgetSandbox/protocol/ExactJSON.h"
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "WidgetSandbox/protocol/WidgetChatType.h"
#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"
#include "WidgetSandbox/protocol/WidgetContext.h"
#include "WidgetSandbox/protocol/WidgetData.h"
#include "WidgetSandbox/protocol/WidgetRequest.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"
#include "WidgetSandbox/protocol/WidgetStorage.h"
#include "WidgetSandbox/protocol/WidgetTheme.h"
#include "tests/protocol/SdkTestSupport.h"
#include "tests/protocol/NonFinite.h"

namespace bw {
namespace {

using testing::matchesJSON;
using test::inf;
using test::nan;

// Parsing neither trims nor folds case, so " group" and "Group" are unknown and give no value;
// there is no default for the caller to mistake for a real answer.
TEST(WidgetValueTypes, RawTextsMatchExactly) {
    EXPECT_EQ(chatTypeFromRaw("group"), WidgetChatType::group);
    EXPECT_EQ(chatTypeFromRaw("supergroup"), WidgetChatType::supergroup);
    for (auto raw : {"Group", "GROUP", " group", "", "chat"}) EXPECT_EQ(chatTypeFromRaw(raw), std::nullopt) << raw;
    std::vector<std::string_view> names;
    for (auto type : allWidgetChatTypes) names.push_back(rawValue(type));
    // Pins the order of the list as well as the names, so reordering the chat types fails here.
    EXPECT_EQ(names, (std::vector<std::string_view>{"private", "group", "supergroup", "channel"}));

    EXPECT_EQ(resizeAnchorFromRaw("bottom"), WidgetResizeAnchor::bottom);
    EXPECT_EQ(resizeAnchorFromRaw("Top"), std::nullopt);
    EXPECT_EQ(storageAreaFromRaw("session"), WidgetStorageArea::session);
    EXPECT_EQ(storageAreaFromRaw("Local"), std::nullopt);
    EXPECT_EQ(colorSchemeFromRaw("dark"), WidgetTheme::ColorScheme::dark);
    EXPECT_EQ(colorSchemeFromRaw("auto"), std::nullopt);
}

// JSON has no infinity or NaN. Such an inset becomes 0 and its member stays, so a reader finds the
// same six members whatever the input. Theme tokens below follow the other rule and drop the
// member.
TEST(WidgetValueTypes, SafeAreaWritesSixFiniteMembers) {
    WidgetContentSafeArea area{inf, 2, 3.5, nan, -inf, 6};
    EXPECT_TRUE(matchesJSON(area.json(),
                            R"({"top":0,"right":2,"bottom":3.5,"left":0,"cornerLeft":0,"cornerRight":6})"));
    EXPECT_TRUE(matchesJSON(area.messageJSON(), R"({"type":"safeArea","inset":{"top":0,"right":2,"bottom":3.5,
        "left":0,"cornerLeft":0,"cornerRight":6}})"));
}

// Absent and empty are different: a missing value leaves the member out, while "" is written as an
// empty string. A reader can thus tell data that was never set from data that was cleared.
TEST(WidgetValueTypes, DataAndAnswerLeaveAbsentMembersOut) {
    EXPECT_TRUE(matchesJSON(WidgetData{}.json(), "{}"));
    EXPECT_TRUE(matchesJSON(WidgetData{std::nullopt, "p"}.json(), R"({"publicData":"p"})"));
    EXPECT_TRUE(matchesJSON(WidgetData{"c", ""}.json(), R"({"chatData":"c","publicData":""})"));
    EXPECT_TRUE(matchesJSON(WidgetRequestAnswer{}.json(), "{}"));
    EXPECT_TRUE(matchesJSON(WidgetRequestAnswer{""}.json(), R"({"result":""})"));
}

// These texts are what a failure looks like in the protocol, so they are pinned letter by letter,
// apart from the enumerator names.
TEST(WidgetValueTypes, FailureCodes) {
    const std::pair<WidgetRequestFailure, std::string_view> cases[] = {
        {WidgetRequestFailure::timeout, "TIMEOUT"},       {WidgetRequestFailure::rateLimited, "RATE_LIMITED"},
        {WidgetRequestFailure::notAllowed, "NOT_ALLOWED"}, {WidgetRequestFailure::failed, "FAILED"},
        {WidgetRequestFailure::rejected, "REJECTED"},     {WidgetRequestFailure::badRequest, "BAD_REQUEST"},
    };
    for (auto [failure, text] : cases) EXPECT_EQ(code(failure), text);
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold and would turn into ...992. The minimum
// is the other edge: its magnitude does not fit in int64_t, so negating it first would overflow.
TEST(WidgetValueTypes, IntegerTextIsExactOverInt64) {
    EXPECT_EQ(integerText(0), "0");
    EXPECT_EQ(integerText(9007199254740993), "9007199254740993");
    EXPECT_EQ(integerText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(integerText(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

// Unknown text is not an error and falls back to light. Even "dark " with a trailing space counts
// as unknown.
TEST(WidgetTheme, SchemeFromTextIsDarkOnlyForExactDark) {
    EXPECT_EQ(WidgetTheme::fromScheme("dark").colorScheme, WidgetTheme::ColorScheme::dark);
    for (auto text : {"Dark", "light", "", "auto", "dark "})
        EXPECT_EQ(WidgetTheme::fromScheme(text).colorScheme, WidgetTheme::ColorScheme::light) << text;
    // The params object is present even when empty, whereas empty button and text tokens have no
    // member.
    EXPECT_TRUE(matchesJSON(WidgetTheme::fromScheme("dark").messageJSON(),
                            R"({"type":"theme","theme":{"colorScheme":"dark","params":{}}})"));
}

// A token that is not finite is treated as if it had never been set, unlike a safe area inset,
// which becomes 0. An object left with no usable token is empty, and the theme message relies on
// that to omit it.
TEST(WidgetTheme, TokensLeaveOutAbsentAndNonFiniteValues) {
    WidgetButtonTokens onlyInfinite;
    onlyInfinite.pressedOpacity = inf;
    EXPECT_TRUE(onlyInfinite.json().empty());

    // The last value is NaN and disappears from the expected text, while 0.5 beside it stays.
    WidgetButtonTokens button{"#fff", "#000", "8px", "bold 14px x", "4px", "40px", 0.5, nan};
    EXPECT_TRUE(matchesJSON(button.json(), R"({"bg":"#fff","text":"#000","radius":"8px","font":"bold 14px x",
        "padding":"4px","height":"40px","pressedOpacity":0.5})"));
    EXPECT_TRUE(matchesJSON(WidgetTextTokens{15, -inf, "2px"}.json(), R"({"fontSize":15,"padding":"2px"})"));
}

// A param is sent only if its name is known and its value has the six-digit form. "#AABBCC" goes
// out as "#aabbcc", the short "#abc" is dropped, and "unknown_color" is dropped although its value
// is well formed. The scheme is light because nothing sets it.
TEST(WidgetTheme, MessageSendsOnlyCheckedParamsAndNonEmptyTokens) {
    WidgetTheme theme;
    theme.params = {{"bg_color", "#AABBCC"}, {"text_color", "#abc"}, {"unknown_color", "#112233"},
                    {"link_color", "#0a0B0c"}};
    theme.button.pressedOpacity = inf;  // an empty token object: no "button" member
    theme.text.lineHeight = 1.25;
    EXPECT_TRUE(matchesJSON(theme.messageJSON(), R"({"type":"theme","theme":{"colorScheme":"light",
        "params":{"bg_color":"#aabbcc","link_color":"#0a0b0c"},"text":{"lineHeight":1.25}}})"));
    EXPECT_EQ(theme.params.size(), 4u) << "params itself keeps every entry";
    // The filter works on a copy: two of the four entries pass, and params still holds four.
    EXPECT_EQ(theme.checkedParams(), (StringMap{{"bg_color", "#aabbcc"}, {"link_color", "#0a0b0c"}}));
}

// effective() derives the context that really applies. A preview loses the first three flags and
// the last one but keeps its chat type, viewer and preview mark. Outside a preview, the last flag,
// the wallet, holds only together with query: with the first two flags false it is withdrawn and
// the third flag stays as it was.
TEST(WidgetContext, EffectiveContext) {
    const WidgetViewer viewer{42, "Ann", std::nullopt, std::nullopt, true};
    struct Case {
        const char* name;
        WidgetContext context;
        WidgetContext expected;
    };
    const Case cases[] = {
        {"preview clears every permission",
         {true, true, true, WidgetChatType::channel, viewer, true, true},
         {false, false, false, WidgetChatType::channel, viewer, true, false}},
        {"wallet without query is withdrawn",
         {false, false, true, std::nullopt, std::nullopt, false, true},
         {false, false, true, std::nullopt, std::nullopt, false, false}},
        {"wallet with query stays",
         {true, true, false, WidgetChatType::group, viewer, false, true},
         {true, true, false, WidgetChatType::group, viewer, false, true}},
        {"default stays default", {}, {}},
    };
    // The source context is const, so the adjusted one is a separate value.
    for (const auto& c : cases) EXPECT_EQ(c.context.effective(), c.expected) << c.name;
}

// The id is always written. Names appear only when set, and is_premium only when true, so a reader
// must take its absence as false.
TEST(WidgetViewer, JsonFormLeavesOutAbsentNamesAndFalsePremium) {
    EXPECT_TRUE(matchesJSON(WidgetViewer{7, {}, {}, {}, false}.json(), R"({"id":7})"));
    EXPECT_TRUE(matchesJSON(WidgetViewer{7, "A", "B", "user_1", true}.json(),
                            R"({"id":7,"first_name":"A","last_name":"B","username":"user_1","is_premium":true})"));
    // Counts the members directly: the absent ones are not there at all, not even as null.
    EXPECT_EQ(WidgetViewer({7, {}, {}, {}, false}).json().size(), 1u);
}

TEST(WidgetViewer, IdIsWrittenAsAnExactInteger) {
    EXPECT_EQ(WidgetViewer({9007199254740991, {}, {}, {}, false}).jsonText(), R"({"id":9007199254740991})");
    // Beyond 2^53 a double would round to ...992; the text path keeps every digit.
    const std::string large = WidgetViewer({9007199254740993, {}, {}, {}, true}).jsonText();
    // Searches the raw text, because a comparison through doubles would accept ...992 as equal.
    EXPECT_NE(large.find(R"("id":9007199254740993)"), std::string::npos) << large;
    EXPECT_TRUE(matchesJSON(large, R"({"is_premium":true,"id":9007199254740993})"));
    EXPECT_TRUE(matchesJSON(WidgetViewer({-5, "x", {}, {}, false}).jsonText(), R"({"first_name":"x","id":-5})"));
    // The object path must also write a plain integer. 123456789012 needs more than 32 bits but
    // lies below 2^53, so it is exact even as a double and shows no fraction or exponent.
    EXPECT_EQ(JSONValue::object(WidgetViewer({123456789012, {}, {}, {}, false}).json()).jsonText(),
              R"({"id":123456789012})");
}

// make() translates a checked SDK action into its client form and gives no value when there is
// none. Haptics always translate, while links depend on the parser accepting the text.
TEST(WidgetAction, FromCheckedActions) {
    using Action = SdkPolicy::Action;
    using Haptic = WidgetHaptic;
    auto haptic = [](const char* kind, std::optional<std::string> value) {
        return WidgetAction::make(Action{Action::Haptic{{kind, std::move(value)}}});
    };
    // A missing impact style becomes an empty text; no default style is filled in.
    EXPECT_EQ(haptic("impact", std::nullopt), (WidgetAction{WidgetAction::Haptic{Haptic{Haptic::Impact{""}}}}));
    EXPECT_EQ(haptic("impact", "soft"), (WidgetAction{WidgetAction::Haptic{Haptic{Haptic::Impact{"soft"}}}}));
    EXPECT_EQ(haptic("notification", "error"),
              (WidgetAction{WidgetAction::Haptic{Haptic{Haptic::Notification{"error"}}}}));
    // Any kind other than the exact "impact" and "notification" tried above ends as a selection,
    // and its value "x" is discarded. "Impact" with a capital is among them.
    for (auto kind : {"selection", "heavy", "", "Impact"})
        EXPECT_EQ(haptic(kind, "x"), (WidgetAction{WidgetAction::Haptic{Haptic{Haptic::Selection{}}}})) << kind;

    EXPECT_EQ(WidgetAction::make(Action{Action::Ready{}}), WidgetAction{WidgetAction::Ready{}});
    auto open = WidgetAction::make(Action{Action::OpenLink{"https://example.org/a?b=1#c"}});
    // The value is dereferenced right below, so a missing result has to end the test here.
    ASSERT_TRUE(open);
    const URL& url = std::get<WidgetAction::OpenLink>(open->value).url;
    EXPECT_EQ(url.string(), "https://example.org/a?b=1#c");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host(), "example.org");
    EXPECT_EQ(url.path(), "/a");
    EXPECT_EQ(url.query(), "b=1");
    EXPECT_EQ(url.fragment(), "c");
    // Product links have their own alternative but go through the same kind of URL, here with an
    // explicit port that is kept apart from the host.
    auto product = WidgetAction::make(Action{Action::OpenBriskloLink{"https://product.example:8443/x"}});
    ASSERT_TRUE(product);
    EXPECT_EQ(std::get<WidgetAction::OpenBriskloLink>(product->value).url.port(), 8443);

    // No client form, or a link the parser refuses.
    EXPECT_FALSE(WidgetAction::make(Action{Action::CopyText{"x"}}));
    EXPECT_FALSE(WidgetAction::make(Action{Action::WatchPublicData{true}}));
    EXPECT_FALSE(WidgetAction::make(Action{Action::Request{1, "d", false}}));
    EXPECT_FALSE(WidgetAction::make(Action{Action::SetResizeAnchor{WidgetResizeAnchor::top}}));
    // Each link breaks one rule: nothing at all, a space in the host, %zz which is no hex escape,
    // port 99999 above 65535, and a scheme that starts with a digit. The action is then dropped as
    // a whole.
    for (auto bad : {"", "https://a b", "https://x/%zz", "https://x:99999/", "1https://x"})
        EXPECT_FALSE(WidgetAction::make(Action{Action::OpenLink{bad}})) << bad;
}

}  // namespace
}  // namespace bw
