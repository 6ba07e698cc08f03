// Widget requests on the local engine: the request gate, the hand-over with its once-only
// completion, and the answer record of every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine/BridgeTestSupport.h"

namespace bw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The defaults allow requests but neither background requests nor a wallet, so a test switches on
// just what it needs.
WidgetContext queries(bool backgroundQuery = false, bool wallet = false) {
    WidgetContext context;
    context.canQuery = true;
    context.backgroundQuery = backgroundQuery;
    context.wallet = wallet;
    return context;
}

// Each case sends one request, settles it and compares the record the widget gets. The id 7 has to
// come back unchanged, and a second request then shows that the gate is free again.
TEST(WidgetRequests, EveryOutcomeBecomesItsAnswerRecord) {
    struct Case {
        std::string name;
        WidgetRequestOutcome outcome;
        std::string record;
        std::vector<std::string> diags;
    };
    // One byte over the limit of 1024, so it pairs with the case of 1024 bytes that still passes.
    const std::string tooLong(1025, 'a');
    // A missing result is still an answer and becomes null. The NUL case passes its length, 3,
    // because the text would otherwise end at the NUL. Results that break the limits turn into
    // INVALID_ANSWER and leave a diagnostic; an ordinary failure gives its code and no diagnostic.
    const std::vector<Case> cases{
        {"answer", answerWith("ok"), R"({"type":"answer","id":7,"result":"ok"})", {}},
        {"no result", answerWith(std::nullopt), R"({"type":"answer","id":7,"result":null})", {}},
        {"1024 bytes", answerWith(std::string(1024, 'a')),
         R"({"type":"answer","id":7,"result":")" + std::string(1024, 'a') + "\"}", {}},
        {"1025 bytes", answerWith(tooLong), R"({"type":"answer","id":7,"error":"INVALID_ANSWER"})",
         {"answer-rejected the answer's result is not text of at most 1024 bytes (UTF-8, no NUL); the widget gets "
          "INVALID_ANSWER"}},
        {"NUL", answerWith(std::string("a\0b", 3)), R"({"type":"answer","id":7,"error":"INVALID_ANSWER"})",
         {"answer-rejected the answer's result is not text of at most 1024 bytes (UTF-8, no NUL); the widget gets "
          "INVALID_ANSWER"}},
        {"timeout", failWith(WidgetRequestFailure::timeout), R"({"type":"answer","id":7,"error":"TIMEOUT"})", {}},
        {"rate limited", failWith(WidgetRequestFailure::rateLimited),
         R"({"type":"answer","id":7,"error":"RATE_LIMITED"})", {}},
        {"not allowed", failWith(WidgetRequestFailure::notAllowed), R"({"type":"answer","id":7,"error":"NOT_ALLOWED"})",
         {}},
        {"failed", failWith(WidgetRequestFailure::failed), R"({"type":"answer","id":7,"error":"FAILED"})", {}},
        // Only wallet calls are rejected or badly made; a request reports either as failed.
        {"rejected", failWith(WidgetRequestFailure::rejected), R"({"type":"answer","id":7,"error":"FAILED"})", {}},
        {"bad request", failWith(WidgetRequestFailure::badRequest), R"({"type":"answer","id":7,"error":"FAILED"})", {}},
        {"unsupported", WidgetRequestOutcome::unsupported(), refused(7, "NOT_ALLOWED", "unsupported"),
         {"request-blocked request refused: the client handles no requests (WidgetHost.onRequest)"}},
    };
    for (const auto& c : cases) {
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, queries()));
        bridge.run(requestCall(7, "what"));
        // Asserted, not just expected: settleCall(0) below needs a recorded request to settle.
        ASSERT_THAT(bridge.delegate->texts("request"), ElementsAre("what")) << c.name;
        bridge.settleCall(0, c.outcome);
        EXPECT_THAT(bridge.delegate->answers(), ElementsAre(c.record)) << c.name;
        EXPECT_EQ(bridge.delegate->diagsAfterBoot(), c.diags) << c.name;
        // Every ending frees the gate for the next request.
        bridge.run(requestCall(8, "next"));
        EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("what", "next")) << c.name;
    }
}

// A refusal shows in three places, and the test checks them together: no request at the owner, one
// record for the widget, one diagnostic with the reason spelled out.
TEST(WidgetRequests, TheGateRefusesWithTheVerdictAndItsReason) {
    struct Case {
        std::string name;
        SandboxPolicy policy;
        WidgetContext context;
        bool wallet;
        std::string record;
        std::string diag;
    };
    // The last case allows background requests and has a wallet, yet is refused: a request for the
    // wallet needs a tap of its own whatever the background permission says.
    const std::vector<Case> cases{
        {"no can_query", SandboxPolicy::compat, WidgetContext{}, false, refused(4, "NOT_ALLOWED", "disabled"),
         "request refused (disabled): the server allows no requests for this message (no can_query: a widget sent "
         "without allow_queries, or a forwarded copy of one sent without fwd_allow_queries)"},
        {"no wallet", SandboxPolicy::compat, queries(), true, refused(4, "NOT_ALLOWED", "no-wallet"),
         "request refused (no-wallet): the client has no wallet for this user (no WidgetContext.wallet)"},
        {"no tap", SandboxPolicy::strict, queries(), false, refused(4, "NOT_ALLOWED", "no-activation"),
         "request refused (no-activation): it needs a tap on the visible widget, one request per tap; this message "
         "allows no background requests (no background_query)"},
        {"wallet without tap", SandboxPolicy::strict, queries(true, true), true,
         refused(4, "NOT_ALLOWED", "no-activation"),
         "request refused (no-activation): a request for the wallet needs a tap on the visible widget, one request "
         "per tap"},
    };
    for (const auto& c : cases) {
        BridgeEngine bridge(bridgeConfig(c.policy, c.context));
        bridge.run(requestCall(4, "d", c.wallet));
        EXPECT_THAT(bridge.delegate->texts("request"), IsEmpty()) << c.name;
        EXPECT_THAT(bridge.delegate->answers(), ElementsAre(c.record)) << c.name;
        EXPECT_THAT(bridge.delegate->diags("request-blocked"), ElementsAre(c.diag)) << c.name;
    }
}

// The gate holds one request at a time and queues none. Requests 2 and 3 are refused at once,
// while 1 is still open, so they are not sent later when 1 is answered. Only the new request 4
// goes out.
TEST(WidgetRequests, ARequestInFlightMakesTheNextBusyUntilAnswered) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, queries()));
    bridge.run(requestCall(1, "a"));
    bridge.run(requestCall(2, "b"));
    bridge.run(requestCall(3, "c"));
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("a"));
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(refused(2, "BUSY", "busy"), refused(3, "BUSY", "busy")));
    EXPECT_THAT(bridge.delegate->diags("request-blocked"),
                ElementsAre("request refused (busy): a request is already in flight",
                            "request refused (busy): a request is already in flight"));
    bridge.settleCall(0, answerWith("A"));
    bridge.run(requestCall(4, "d"));
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("a", "d"));
}

// The first argument names the tap. Request 2 reuses tap 1 and is refused although request 1 is
// already answered, so it is the spent tap and not a busy gate that stops it. Tap 2 opens the gate
// again.
TEST(WidgetRequests, StrictTapsSendOneRequestEach) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, queries()));
    bridge.tap(1, requestCall(1, "a"));
    bridge.settleCall(0, answerWith("A"));
    bridge.tap(1, requestCall(2, "b"));  // the tap is spent
    bridge.tap(2, requestCall(3, "c"));
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("a", "c"));
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(R"({"type":"answer","id":1,"result":"A"})",
                                                        refused(2, "NOT_ALLOWED", "no-activation")));
}

// The spacing counts from the last request that was sent, at 1000 s. At 1004.999 the next is
// refused, and at exactly 1005 one passes, so the refused attempt did not restart the wait.
TEST(WidgetRequests, BackgroundRequestsAreSpacedFiveSeconds) {
    TestClock clock(1000);
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, queries(true)));
    bridge.run(requestCall(1, "a"));
    bridge.settleCall(0, answerWith("A"));
    clock->advance(4.999);
    bridge.run(requestCall(2, "b"));
    clock->setTime(1005);
    bridge.run(requestCall(3, "c"));
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("a", "c"));
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(R"({"type":"answer","id":1,"result":"A"})",
                                                        refused(2, "RATE_LIMITED", "rate-limited")));
    EXPECT_THAT(bridge.delegate->diags("request-blocked"),
                ElementsAre("request refused (rate-limited): background requests at most once per 5 s"));
}

// The bridge starts hidden, and background requests are allowed, so the first request is held
// rather than refused. It already occupies the gate: the second gets BUSY while nothing has been
// sent. Showing the widget sends the held one, which is then answered as usual.
TEST(WidgetRequests, AHiddenWidgetsRequestIsHeldAndSentWhenShown) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, queries(true), false));
    bridge.run(requestCall(1, "a"));
    bridge.run(requestCall(2, "b"));
    EXPECT_THAT(bridge.delegate->texts("request"), IsEmpty());
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(refused(2, "BUSY", "busy")));
    bridge.engine().setVisible(true);
    settle(bridge.engine());
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre("a"));
    bridge.settleCall(0, answerWith("A"));
    EXPECT_THAT(bridge.delegate->answers(),
                ElementsAre(refused(2, "BUSY", "busy"), R"({"type":"answer","id":1,"result":"A"})"));
}

// Without the background permission the request is refused at once and not held, so showing the
// widget later sends nothing.
TEST(WidgetRequests, AHiddenWidgetWithoutBackgroundRequestsIsRefused) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, queries(false), false));
    bridge.run(requestCall(1, "a"));
    EXPECT_THAT(bridge.delegate->answers(), ElementsAre(refused(1, "NOT_ALLOWED", "no-activation")));
    bridge.engine().setVisible(true);
    settle(bridge.engine());
    EXPECT_THAT(bridge.delegate->texts("request"), IsEmpty());
}

// Showing the widget would normally send the held request; after stop() it must not.
TEST(WidgetRequests, AHeldRequestDiesWithItsEngine) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::strict, queries(true), false));
    bridge.run(requestCall(1, "a"));
    bridge.engine().stop("done");
    bridge.engine().setVisible(true);
    settle(bridge.engine());
    EXPECT_THAT(bridge.delegate->texts("request"), IsEmpty());
}

// Diagnostics of this kind end at 20, but answers have no such cap, because a request without an
// answer would leave the widget waiting.
TEST(WidgetRequests, TwentyOneRefusalsGiveTwentyDiagnosticsAndTwentyOneAnswers) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, WidgetContext{}));
    // The calls are made in one script, so the 21 refusals happen without a pause between them.
    bridge.run("for (let i = 1; i <= 21; i++) t.host('bridge', JSON.stringify(['request', [i, 'd']]));");
    EXPECT_THAT(bridge.delegate->diags("request-blocked"), SizeIs(20));
    EXPECT_THAT(bridge.delegate->answers(), SizeIs(21));
    EXPECT_EQ(bridge.delegate->answers().back(), refused(21, "NOT_ALLOWED", "disabled"));
}

// Two threads settle the same request with different outcomes. Either may win, so the check
// accepts both records, but exactly one may appear, and a third attempt after that changes
// nothing.
TEST(WidgetRequests, ACompletionCountsOnceWhateverThreadsSettleIt) {
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, queries()));
    bridge.run(requestCall(1, "a"));
    auto respond = bridge.delegate->completion(0);
    std::thread first([&] { respond.settle(answerWith("first")); });
    std::thread second([&] { respond.settle(failWith(WidgetRequestFailure::timeout)); });
    first.join();
    second.join();
    // Joining the threads only ends the settle() calls; the engine still has to work off the
    // answer before the list is read.
    settle(bridge.engine());
    respond.settle(answerWith("late"));
    settle(bridge.engine());
    auto answers = bridge.delegate->answers();
    ASSERT_THAT(answers, SizeIs(1));
    EXPECT_TRUE(answers[0] == R"({"type":"answer","id":1,"result":"first"})" ||
                answers[0] == R"({"type":"answer","id":1,"error":"TIMEOUT"})")
        << answers[0];
}

// Covers two endings: an engine that was stopped but still exists, and one that has been destroyed
// while its completion is kept.
TEST(WidgetRequests, SettlingAfterTheEngineEndedDoesNothing) {
    std::optional<WidgetRequestCompletion> kept;
    // A weak pointer watches the engine without keeping it alive.
    std::weak_ptr<SandboxEngine> gone;
    {
        BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, queries()));
        bridge.run(requestCall(1, "a"));
        bridge.engine().stop("done");
        bridge.settleCall(0, answerWith("A"));
        EXPECT_THAT(bridge.delegate->answers(), IsEmpty());

        BridgeEngine released(bridgeConfig(SandboxPolicy::compat, queries()));
        released.run(requestCall(1, "a"));
        kept = released.delegate->completion(0);
        gone = released.booted.engine;
    }
    // Proves that the kept completion does not own the engine; if it did, the call below would not
    // test a destroyed one.
    ASSERT_TRUE(gone.expired());
    kept->settle(answerWith("A"));  // must neither crash nor reach anything
}

}  // namespace
}  // namespace bw::test
