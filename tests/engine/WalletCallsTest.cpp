// Wallet calls on the local engine: the wallet gate with its grant window after a tap-started
// answer, the refusal texts, and the failures only wallet calls report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/BridgeTestSupport.h"

namespace bw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// canQuery is on even without a wallet, so a refusal for the missing wallet cannot be mistaken for
// one about requests in general.
WidgetContext walletContext(bool wallet = true) {
    WidgetContext context;
    context.canQuery = true;
    context.wallet = wallet;
    return context;
}

// Under the strict policy the tap is what lets the call through. The owner's answer then goes back
// under the id the widget chose, 5.
TEST(WalletCalls, ATapHandsTheCallToTheOwner) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, walletContext()));
    bridge.tap(1, signDataCall(5));
    EXPECT_THAT(bridge.delegate->texts("wallet"), ElementsAre("signData d"));
    bridge.settleCall(0, answerWith("signed"));
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(R"({"type":"answer","id":5,"result":"signed"})"));
}

// The outcome is handed to the bridge up front, so the call is settled without settleCall(). The
// compat policy lets it through without a tap. Only the unsupported outcome also leaves a
// diagnostic, because there the client has no handler.
TEST(WalletCalls, TheOwnersFailuresKeepTheirWalletCodes) {
    struct Case {
        WidgetRequestOutcome outcome;
        std::string record;
        std::vector<std::string> diags;
    };
    const std::vector<Case> cases{
        {failWith(WidgetRequestFailure::rejected), R"({"type":"answer","id":5,"error":"REJECTED"})", {}},
        {failWith(WidgetRequestFailure::badRequest), R"({"type":"answer","id":5,"error":"BAD_REQUEST"})", {}},
        {failWith(WidgetRequestFailure::timeout), R"({"type":"answer","id":5,"error":"TIMEOUT"})", {}},
        {WidgetRequestOutcome::unsupported(), refused(5, "NOT_ALLOWED", "unsupported"),
         {"wallet call refused: the client handles no wallet calls (WidgetHost.onWallet)"}},
    };
    for (const auto& c : cases) {
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, walletContext()), c.outcome);
        bridge.run(signDataCall(5));
        EXPECT_THAT(bridge.delegate->answers(), ElementsAre(c.record)) << c.record;
        EXPECT_EQ(bridge.delegate->diags("request-blocked"), c.diags) << c.record;
    }
}

// A refused call never reaches the owner: the widget gets one answer record and the log one
// diagnostic with the same reason.
TEST(WalletCalls, TheGateRefusesWithTheWalletReasons) {
    struct Case {
        std::string name;
        WidgetContext context;
        bool busy;
        std::string record;
        std::string diag;
    };
    const std::vector<Case> cases{
        {"no can_query", WidgetContext{}, false, refused(6, "NOT_ALLOWED", "disabled"),
         "wallet.signData refused (disabled): the server allows no requests for this message (no can_query: a widget "
         "sent without allow_queries, or a forwarded copy of one sent without fwd_allow_queries)"},
        {"no wallet", walletContext(false), false, refused(6, "NOT_ALLOWED", "no-wallet"),
         "wallet.signData refused (no-wallet): the client has no wallet for this user (no WidgetContext.wallet)"},
        {"busy", walletContext(), true, refused(6, "BUSY", "busy"),
         "wallet.signData refused (busy): a request or a wallet call is already in flight"},
        {"no tap", walletContext(), false, refused(6, "NOT_ALLOWED", "no-activation"),
         "wallet.signData refused (no-activation): it needs a tap on the visible widget, or the answer to a call made "
         "by a tap within 10 s; one call each"},
    };
    for (const auto& c : cases) {
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, c.context));
        // The tapped request is left unanswered on purpose. It keeps the gate occupied, so the
        // wallet call after it is busy.
        if (c.busy) bridge.tap(1, requestCall(1, "a"));
        bridge.run(signDataCall(6));
        EXPECT_THAT(bridge.delegate->texts("wallet"), IsEmpty()) << c.name;
        EXPECT_THAT(bridge.delegate->answers(), ElementsAre(c.record)) << c.name;
        EXPECT_THAT(bridge.delegate->diags("request-blocked"), ElementsAre(c.diag)) << c.name;
    }
}

// A tap-started request answered at 1000 s lets one wallet call through without a tap for 10 s.
TEST(WalletCalls, TheAnswerToATapGrantsTenSeconds) {
    struct Case {
        double callAt;
        WidgetRequestOutcome answer;
        bool granted;
    };
    // The window includes its end: 1010.0 is exactly 10 s after the answer and passes, 1010.001
    // does not. A failed request grants nothing, even 1 s later.
    const std::vector<Case> cases{
        {1010.0, answerWith("A"), true},
        {1010.001, answerWith("A"), false},
        {1001.0, failWith(WidgetRequestFailure::failed), false},
        // An answer the check refuses grants nothing either.
        {1001.0, answerWith(std::string(1025, 'a')), false},
    };
    for (const auto& c : cases) {
        // Created before the bridge, so the engine works on this clock from its start.
        TestClock clock(1000);
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, walletContext()));
        bridge.tap(1, requestCall(1, "a"));
        bridge.settleCall(0, c.answer);
        clock->setTime(c.callAt);
        bridge.run(signDataCall(2));
        EXPECT_EQ(bridge.delegate->texts("wallet").size(), c.granted ? 1u : 0u) << c.callAt;
        // The request's own answer always counts as one. A granted wallet call stays open and adds
        // none; a refused one adds its refusal, which makes two.
        EXPECT_EQ(bridge.delegate->answers().size(), c.granted ? 1u : 2u) << c.callAt;
    }
}

// The third argument marks the request as one for the wallet. It still arrives as a request, not
// as a wallet call, with the flag beside its text.
TEST(WalletCalls, AWalletFlaggedRequestReachesTheOwnerWithItsFlag) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, walletContext()));
    bridge.tap(1, requestCall(1, "pay", true));
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("pay wallet"));
}

}  // namespace
}  // namespace bw::test
