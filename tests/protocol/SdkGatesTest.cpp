/*
 * Drives the two gates that decide whether a widget's request, wallet call or haptic effect may go
 * ahead. Time is a plain millisecond argument, so the tests choose exact instants on both sides of
 * each limit without waiting. A request gate is stateful: an accepted request must be closed with
 * finish() before the next one, and the time given to finish() can open a window for wallet calls.
 * A haptic gate combines touches, a token supply and a series to choose between play, report and
 * drop.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/protocol/SdkPolicyGates.h"

namespace bw::SdkPolicy {
using V = RequestVerdict;

namespace {
// decide() with the common flags spelled out.
struct Req {
    // The defaults describe a visible widget without a tap that may query in the background, so an
    // empty Req yields V::background on a fresh gate. Each test names just the flags it changes.
    bool gesture = false, visible = true, canQuery = true, backgroundQuery = true, withWallet = false, wallet = true;
};
// RequestGate::decide takes six booleans in a row, and the compiler would not notice two of them
// swapped. Keep this the one place that depends on their order.
V decide(RequestGate& g, double now, Req r) {
    return g.decide(now, r.gesture, r.visible, r.canQuery, r.backgroundQuery, r.withWallet, r.wallet);
}
// decideWallet() from a visible widget whose context allows wallet calls, unless told otherwise.
struct Ask {
    bool gesture = false, visible = true, canQuery = true, wallet = true;
};
V wallet(RequestGate& g, double now, Ask a) {
    return g.decideWallet(now, {.gesture = a.gesture, .visible = a.visible, .canQuery = a.canQuery, .wallet = a.wallet});
}
}  // namespace

// The 5000 ms run from the accepted request at 0, not from its answer at 100; otherwise 5000 would
// still be refused and 5100 would be the first free instant. The refusal at 4999 does not restart
// the interval.
TEST(RequestGate, BackgroundRateAtTheBoundary) {
    RequestGate g;
    EXPECT_EQ(decide(g, 0, {}), V::background);
    g.finish(100.0);
    EXPECT_EQ(decide(g, 4999, {}), V::rateLimited);
    EXPECT_EQ(decide(g, 5000, {}), V::background);
}

// When several reasons apply, the verdict shows which is tested first: disabled comes before busy,
// a missing wallet before a missing tap, and a lack of background permission before holding a
// hidden request.
TEST(RequestGate, RefusalOrder) {
    struct Case { const char* name; Req req; bool inFlight; V verdict; };
    const Case cases[] = {
        {"busy even with a tap", {.gesture = true}, true, V::busy},
        {"no canQuery answers disabled first", {.gesture = true, .canQuery = false}, true, V::disabled},
        {"wallet request without a tap", {.withWallet = true}, false, V::noActivation},
        {"wallet request, no wallet, no tap", {.withWallet = true, .wallet = false}, false, V::noWallet},
        {"wallet request, no wallet, tap", {.gesture = true, .withWallet = true, .wallet = false}, false, V::noWallet},
        {"wallet request with a tap", {.gesture = true, .withWallet = true}, false, V::foreground},
        {"no background queries", {.backgroundQuery = false}, false, V::noActivation},
        {"tap on a hidden widget", {.gesture = true, .visible = false}, false, V::held},
        {"hidden, no background queries", {.visible = false, .backgroundQuery = false}, false, V::noActivation},
    };
    for (const auto& c : cases) {
        // A fresh gate for each case, because decide() changes the gate and an accepted request
        // would make the next case busy.
        RequestGate g;
        // Set directly to stand for a request that has not been answered yet.
        g.inFlight = c.inFlight;
        EXPECT_EQ(decide(g, 0, c.req), c.verdict) << c.name;
    }
}

TEST(RequestGate, HeldRequestIsReleasedByShow) {
    RequestGate g;
    // A hidden widget's request is parked, not refused. It occupies the gate meanwhile, so the
    // second request at 10 is busy.
    EXPECT_EQ(decide(g, 0, {.visible = false}), V::held);
    EXPECT_TRUE(g.busy());
    EXPECT_EQ(decide(g, 10, {.visible = false}), V::busy);
    // show() returns true when it releases a held request, which from then on counts as in flight.
    EXPECT_TRUE(g.show(1000));
    EXPECT_TRUE(g.inFlight);
    // Nothing is held any more, so this returns false, but it still lifts the background interval
    // begun by the release at 1000. That is why 1002 is accepted below, while 1003, one
    // millisecond after a new request, is not.
    EXPECT_FALSE(g.show(1001));
    g.finish(std::nullopt);
    EXPECT_EQ(decide(g, 1002, {}), V::background);  // show cleared the interval again
    g.finish(std::nullopt);
    EXPECT_EQ(decide(g, 1003, {}), V::rateLimited);
}

// The interval of a held request starts at its release: 1000 + 5000 = 6000 is the first free
// instant. Neither the original call at 0 nor the answer at 1500 counts.
TEST(RequestGate, ReleasedRequestStartsTheBackgroundInterval) {
    RequestGate g;
    decide(g, 0, {.visible = false});
    g.show(1000);
    g.finish(1500.0);
    EXPECT_EQ(decide(g, 5999, {}), V::rateLimited);
    EXPECT_EQ(decide(g, 6000, {}), V::background);
}

// An answered tap lets wallet calls through without a new tap for 10000 ms, the last instant
// included.
TEST(RequestGate, WalletGrantWindow) {
    RequestGate g;
    EXPECT_EQ(wallet(g, 0, {.gesture = true}), V::foreground);
    g.finish(1000.0);
    // The window opened at 1000 ends at 11000, so half a millisecond later is too late. This
    // refusal and the hidden one after it do not use up the window, since the call at 11000 is
    // still granted.
    EXPECT_EQ(wallet(g, 11000.5, {}), V::noActivation);
    EXPECT_EQ(wallet(g, 11000, {.visible = false}), V::noActivation);  // hidden
    EXPECT_EQ(wallet(g, 11000, {}), V::granted);
    // A granted call, once answered, opens the window again.
    g.finish(12000.0);
    // The answer at 12000 moves the end to 22000, so successive answered calls can keep the window
    // going.
    EXPECT_EQ(wallet(g, 22000, {}), V::granted);
    // A failed answer opens none.
    g.finish(std::nullopt);
    EXPECT_EQ(wallet(g, 22001, {}), V::noActivation);
    // A tap on a hidden widget is no activation.
    EXPECT_EQ(wallet(g, 0, {.gesture = true, .visible = false}), V::noActivation);
    // A background request never opens the window.
    RequestGate b;
    EXPECT_EQ(decide(b, 0, {}), V::background);
    b.finish(10.0);
    // Just 10 ms after the answer, so the missing tap is what refuses this and not the time.
    EXPECT_EQ(wallet(b, 20, {}), V::noActivation);
    // A tapped request opens it for wallet calls too.
    RequestGate r;
    EXPECT_EQ(decide(r, 0, {.gesture = true}), V::foreground);
    r.finish(10.0);
    EXPECT_EQ(wallet(r, 20, {}), V::granted);
}

// Each call has a tap, which rules out noActivation. With both permissions missing, disabled wins
// over noWallet.
TEST(RequestGate, WalletRefusals) {
    RequestGate g;
    EXPECT_EQ(wallet(g, 0, {.gesture = true, .canQuery = false}), V::disabled);
    EXPECT_EQ(wallet(g, 0, {.gesture = true, .wallet = false}), V::noWallet);
    EXPECT_EQ(wallet(g, 0, {.gesture = true, .canQuery = false, .wallet = false}), V::disabled);
    g.inFlight = true;
    EXPECT_EQ(wallet(g, 0, {.gesture = true}), V::busy);
}

TEST(RequestGate, RawTextsAndRefusals) {
    // The error is empty for verdicts that are not refusals. That includes held, since such a
    // request may still be released later.
    struct Case { V verdict; const char* raw; std::optional<RequestError> error; };
    const Case cases[] = {
        {V::foreground, "foreground", std::nullopt}, {V::background, "background", std::nullopt},
        {V::held, "held", std::nullopt}, {V::granted, "granted", std::nullopt},
        {V::disabled, "disabled", RequestError::notAllowed}, {V::busy, "busy", RequestError::busy},
        {V::noWallet, "no-wallet", RequestError::notAllowed}, {V::noActivation, "no-activation", RequestError::notAllowed},
        {V::rateLimited, "rate-limited", RequestError::rateLimited},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.verdict), c.raw);
        EXPECT_EQ(requestVerdictFromRaw(c.raw), c.verdict);
        EXPECT_EQ(requestRefusal(c.verdict), c.error) << c.raw;
    }
    // Listed in the order of allRequestErrors. The loop below runs to that array's size and uses
    // the same index here, so a new error needs its text at the matching position.
    const char* errors[] = {"NOT_ALLOWED", "BUSY", "RATE_LIMITED", "TIMEOUT", "FAILED", "INVALID_ANSWER", "REJECTED",
                            "BAD_REQUEST"};
    for (size_t i = 0; i < allRequestErrors.size(); ++i) {
        EXPECT_EQ(rawValue(allRequestErrors[i]), errors[i]);
        EXPECT_EQ(requestErrorFromRaw(errors[i]), allRequestErrors[i]);
    }
    // Raw texts are matched exactly: a trailing space or a different case gives no value.
    for (const char* bad : {"", "busy ", "Busy", "not_allowed", "Held"}) {
        EXPECT_EQ(requestErrorFromRaw(bad), std::nullopt);
        EXPECT_EQ(requestVerdictFromRaw(bad), std::nullopt);
        EXPECT_EQ(hapticDecisionFromRaw(bad), std::nullopt);
    }
    EXPECT_EQ(hapticDecisionFromRaw("report"), HapticDecision::report);
}

// Without a touch, effects play for the first 1000 ms of a series and are then refused until 10000
// ms after its start. A refusal is reported at most once in 1000 ms and otherwise dropped.
TEST(HapticGate, SeriesWithoutTouch) {
    HapticGate g;
    EXPECT_EQ(g.decide(0, true), HapticDecision::play);
    // A fresh gate holds 5 tokens and each played effect costs one.
    EXPECT_EQ(g.tokens, 4);
    EXPECT_EQ(g.decide(0, true), HapticDecision::play);
    EXPECT_EQ(g.decide(999, true), HapticDecision::play);
    EXPECT_EQ(g.decide(1000, true), HapticDecision::report);
    // 500 ms after the report at 1000, so this refusal is silent. The one at 9999 is far enough
    // from it to be reported again.
    EXPECT_EQ(g.decide(1500, true), HapticDecision::drop);
    EXPECT_EQ(g.decide(9999, true), HapticDecision::report);
    EXPECT_EQ(g.decide(10000, true), HapticDecision::play);  // a new series
    EXPECT_EQ(g.series, 10000);
}

// Soon after a touch, the tokens are the limit: five effects at the same instant empty the supply
// and the sixth is refused.
TEST(HapticGate, BurstAfterTouchThenRefill) {
    HapticGate g;
    g.press(0);
    g.release(50);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(g.decide(100, true), HapticDecision::play) << k;
    EXPECT_EQ(g.decide(100, true), HapticDecision::report);
    EXPECT_EQ(g.decide(200, true), HapticDecision::play);  // 100 ms brings one token back
    EXPECT_EQ(g.decide(200, true), HapticDecision::drop);  // less than 1000 ms after the report
}

// Visibility is tested separately from the touch: a press does not help a hidden widget, and being
// refused does not end the press.
TEST(HapticGate, HiddenWidgetRefusesAndReportsOncePerSecond) {
    HapticGate g;
    g.press(0);
    EXPECT_EQ(g.decide(10, false), HapticDecision::report);
    EXPECT_EQ(g.decide(500, false), HapticDecision::drop);
    // Exactly 1000 ms after the report at 10, which is enough for another one.
    EXPECT_EQ(g.decide(1010, false), HapticDecision::report);
    EXPECT_EQ(g.decide(1020, true), HapticDecision::play);  // the press is still in progress
}

// A press without a release ends by itself after 30000 ms. The release time recorded is that limit
// and not the moment it was noticed, so the 5000 ms after a touch run to 35000 and not to 35001.
TEST(HapticGate, OverlongPressCountsAsReleasedAtItsLimit) {
    HapticGate g;
    g.press(0);
    EXPECT_EQ(g.decide(30001, true), HapticDecision::play);
    EXPECT_EQ(g.down, std::nullopt);
    EXPECT_EQ(g.lifted, 30000);
    EXPECT_EQ(g.decide(35000, true), HapticDecision::play);  // 5000 ms after the implied release
    HapticGate hidden;
    hidden.press(0);
    EXPECT_EQ(hidden.decide(30001, false), HapticDecision::report);
    // The overlong press is closed even when the effect is refused for a hidden widget.
    EXPECT_EQ(hidden.down, std::nullopt);
}

TEST(HapticGate, TouchAfterSeriesStartsANewSeries) {
    HapticGate g;
    EXPECT_EQ(g.decide(0, true), HapticDecision::play);  // series at 0
    g.press(100);
    // The touch window ends at 200 + 5000 = 5200.
    g.release(200);
    // Outside the touch window and between 1000 and 10000 ms of the series, but the touch came later.
    EXPECT_EQ(g.decide(6000, true), HapticDecision::play);
    EXPECT_EQ(g.series, 6000);
    // 1500 ms into the series begun at 6000. The touch at 200 is older than that series and cannot
    // start another one.
    EXPECT_EQ(g.decide(7500, true), HapticDecision::report);
}

// At one token per 100 ms, going from 1000 back to 500 would amount to minus 5 tokens if the
// elapsed time were used as it is. The supply must stay at 0.
TEST(HapticGate, BackwardsClockRefillsNothing) {
    HapticGate g;
    g.tokens = 0;
    g.last = 1000;
    g.decide(500, true);
    EXPECT_EQ(g.tokens, 0);
}

}  // namespace bw::SdkPolicy
