// The "bridge" host call: decoding, rejections with their capped diagnostics, the preview, the tap
// gate, the haptic gate and the route of each action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/BridgeTestSupport.h"

namespace bw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string rejectedText = ": unknown method or malformed arguments";

// The SDK entries the delegate received, in order (requests and actions, not logs or tasks).
std::vector<std::string> sdkEntries(const BridgeDelegate& delegate) {
    std::vector<std::string> out;
    for (const auto& e : delegate.entries()) {
        if (e.what == "log" || e.what == "started" || e.what == "completed" || e.what == "stats" || e.what == "ops" ||
            e.what == "loaded" || e.what == "diag")
            continue;
        out.push_back(e.b.empty() ? e.what + " " + e.a : e.what + " " + e.a + " " + e.b);
    }
    return out;
}

TEST(BridgeCall, MalformedCallsAreRejectedWithTheMethodCutTo64Characters) {
    const std::string longName(100, 'm');
    struct Case {
        std::string json;
        std::string method;
    };
    const std::vector<Case> cases{
        {"[\"ready\"", "undefined"},         // does not parse
        {"{\"ready\":[]}", "undefined"},     // not an array
        {"[]", "undefined"},                 // no method
        {"[5,[]]", "5"},                     // a method that is no text
        {"[\"nope\",[]]", "nope"},           // unknown method
        {"[\"ready\"]", "ready"},            // no argument list
        {"[\"openLink\",[1]]", "openLink"},  // malformed arguments
        {"[\"" + longName + "\",[]]", longName.substr(0, 64)},
    };
    for (const auto& c : cases) {
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat));
        std::string js = "t.host(\"bridge\", ";
        JSONValue::appendQuoted(c.json, js);
        bridge.run(js + ");");
        EXPECT_THAT(bridge.delegate->diags("bridge-rejected"), ElementsAre(c.method + rejectedText)) << c.json;
        EXPECT_THAT(sdkEntries(*bridge.delegate), IsEmpty()) << c.json;
    }
}

TEST(BridgeCall, RejectionsAreReportedTwentyTimesPerEngine) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat));
    bridge.run("for (let i = 0; i < 21; i++) " + bridgeCall("nope", "[]"));
    EXPECT_EQ(bridge.delegate->diags("bridge-rejected").size(), 20u);
    bridge.run(bridgeCall("ready", "[]"));
    EXPECT_THAT(sdkEntries(*bridge.delegate), ElementsAre("action ready", "bridge ready []"));
}

TEST(BridgeCall, EachActionReachesItsDelegateOperation) {
    struct Case {
        std::string method;
        std::string args;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases{
        {"ready", "[]", {"action ready", "bridge ready []"}},
        {"openLink", R"(["https://example.com/a"])",
         {"action openLink https://example.com/a", R"(bridge openLink ["https://example.com/a"])"}},
        {"haptic", R"(["impact","soft"])", {"action haptic", R"(bridge haptic ["impact","soft"])"}},
        {"setResizeAnchor", R"(["bottom"])", {"anchor bottom"}},
        {"watchPublicData", "[true]", {"watch true"}},
        {"copyText", R"(["some text"])", {"copy some text"}},
    };
    for (const auto& c : cases) {
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat));
        bridge.engine().pressBegan();
        bridge.run(bridgeCall(c.method, c.args));
        EXPECT_EQ(sdkEntries(*bridge.delegate), c.entries) << c.method;
        EXPECT_THAT(bridge.delegate->diagsAfterBoot(), IsEmpty()) << c.method;
    }
}

TEST(BridgeCall, APreviewTakesOnlyReadyAndTheResizeAnchor) {
    WidgetContext preview;
    preview.preview = true;
    preview.canQuery = true;
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, preview));
    bridge.run(bridgeCall("ready", "[]") + bridgeCall("setResizeAnchor", R"(["top"])") +
               bridgeCall("openLink", R"(["https://example.com/"])") + requestCall(3, "q") + "t.log('after');");
    EXPECT_THAT(sdkEntries(*bridge.delegate), ElementsAre("action ready", "bridge ready []", "anchor top"));
    const std::string blocked = " ignored: a preview (an inline result not sent yet) takes no actions";
    EXPECT_THAT(bridge.delegate->diags("preview-blocked"), ElementsAre("openLink" + blocked, "request" + blocked));
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(R"({"type":"answer","id":3,"error":"NOT_ALLOWED","reason":"preview"})"));
    // The answer is a task of its own, after the call's task.
    auto entries = bridge.delegate->entries();
    auto at = [&](const std::string& text) {
        return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.b.starts_with(text); });
    };
    EXPECT_LT(at("after"), at("bridge "));
    EXPECT_EQ(bridge.delegate->dispatched().back(), "bridge");
}

TEST(BridgeCall, AHiddenWidgetsHapticsAreReportedOncePerSecondAndNeverPlayed) {
    TestClock clock;
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, {}, false));
    const std::string haptic = bridgeCall("haptic", R"(["selection"])");
    bridge.run(haptic + haptic + haptic);
    clock->advance(0.5);
    bridge.run(haptic);
    clock->advance(0.5);
    bridge.run(haptic + haptic);
    EXPECT_THAT(bridge.delegate->diags("haptic-limit"),
                ElementsAre("haptics of a hidden widget are dropped", "haptics of a hidden widget are dropped"));
    EXPECT_THAT(sdkEntries(*bridge.delegate), IsEmpty());
}

// A visible widget asks for ten haptics every 250 ms, for 3 s before a tap and 8.75 s after it.
// Before the tap one series of 1 s plays: the burst of 5, then 2.5 tokens a step (5 + 2 + 3 + 2).
// The tap opens 5 s in which the rate alone limits (5 + 20 steps of 2.5); the first haptic after
// that window starts a new series, since the touch came after the old one (2 + 3 + 2 + 3); then
// nothing until 10 s after that series began.
TEST(BridgeCall, AHapticFloodPlaysAtTheGatesRatesBeforeAndAfterATap) {
    for (auto policy : {SandboxPolicy::compat, SandboxPolicy::strict}) {
        TestClock clock;
        BridgeEngine bridge(bridgeConfig(policy));
        const std::string tenHaptics = "for (let i = 0; i < 10; i++) " + bridgeCall("haptic", R"(["selection"])");
        auto played = [&] {
            auto entries = sdkEntries(*bridge.delegate);
            return std::count(entries.begin(), entries.end(), "action haptic");
        };
        for (int step = 0; step < 12; ++step) {
            bridge.run(tenHaptics);
            clock->advance(0.25);
        }
        EXPECT_EQ(played(), 12) << rawValue(policy) << ": before the tap";
        bridge.engine().pressBegan();
        bridge.engine().pressEnded();
        for (int step = 0; step < 36; ++step) {
            bridge.run(tenHaptics);
            clock->advance(0.25);
        }
        EXPECT_EQ(played(), 12 + 55 + 10) << rawValue(policy) << ": after the tap";
    }
}

TEST(BridgeCall, StrictPrivilegedCallsNeedAnUnspentTap) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict));
    const std::string open = bridgeCall("openLink", R"(["https://example.com/"])");
    const std::string copy = bridgeCall("copyText", R"(["x"])");
    bridge.run(open);          // no tap
    bridge.tap(1, open + copy);  // the second call of one tap
    bridge.tap(1, copy);         // the same tap again
    bridge.tap(2, copy);
    bridge.run(bridgeCall("ready", "[]"));  // not privileged
    EXPECT_THAT(sdkEntries(*bridge.delegate),
                ElementsAre("action openLink https://example.com/", R"(bridge openLink ["https://example.com/"])",
                            "copy x", "action ready", "bridge ready []"));
    const std::string needsTap =
        " ignored: it needs a tap on the visible widget and runs in that tap's handler, one call per tap (called from "
        "the event task)";
    EXPECT_THAT(bridge.delegate->diags("activation-blocked"),
                ElementsAre("openLink" + needsTap, "copyText" + needsTap, "copyText" + needsTap));
}

TEST(BridgeCall, ATapOnAHiddenWidgetAllowsNothingPrivileged) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, {}, false));
    bridge.tap(1, bridgeCall("copyText", R"(["x"])"));
    EXPECT_THAT(sdkEntries(*bridge.delegate), IsEmpty());
    EXPECT_EQ(bridge.delegate->diags("activation-blocked").size(), 1u);
}

}  // namespace
}  // namespace bw::test
