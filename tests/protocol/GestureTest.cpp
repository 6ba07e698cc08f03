/*
 * Plays scripted presses against GestureArbiter with invented times and positions and compares the
 * verdict of each step with the expected one. The claimOf table comes first and shows how
 * touch-action values turn into the claim that a widget makes; the arbiter tests hand such claims
 * to down and then go on with move, tick, up or cancel. An arbiter remembers the current press and
 * the last tap, so the order of calls inside a test matters, and a case that needs a clean history
 * builds a new arbiter.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/protocol/GesturePolicy.h"

namespace bw {
using GesturePolicy::claimOf;
using GesturePolicy::PointerKind;
using O = GestureVerdict::Owner;
using G = GestureVerdict::Gesture;
using A = GestureVerdict::BubbleAction;
using E = GestureVerdict::Event;

namespace {

// The braces fill GestureVerdict by position, so this order must follow its fields. The defaults
// mean no bubble action, no event and no edge press, which lets a test spell out just what
// differs.
GestureVerdict verdict(O owner, G gesture, bool cancel, std::optional<A> action = std::nullopt,
                       std::optional<E> event = std::nullopt, bool edge = false) {
    return {owner, gesture, cancel, action, event, edge};
}

// The first flag claims horizontal drags and the third claims the hold; no claim in these tests
// sets the second.
const WidgetGestureClaim kClaimX{true, false, false};
const WidgetGestureClaim kClaimHold{false, false, true};
const WidgetGestureClaim kNone{};

}  // namespace

TEST(GesturePolicy, ClaimOf) {
    struct Case { std::vector<std::string> values; bool prevented; WidgetGestureClaim claim; };
    // Keywords match whole, so pan-xy and _pan-x don't count as pan-x and the horizontal claim
    // stands. A none keeps both of its claims even when pan-y follows it. A prevented touch claims
    // the horizontal drag even where manipulation alone would claim nothing.
    const Case cases[] = {
        {{}, false, {false, false, false}},
        {{}, true, {true, false, false}},
        {{"  NONE \t"}, false, {true, false, true}},
        {{"auto", "none", "pan-y"}, false, {true, false, true}},
        {{"pan-y"}, false, {true, false, false}},
        {{"pinch-zoom"}, false, {true, false, false}},
        {{"pan-x pan-y"}, false, {false, false, false}},
        {{"PAN-LEFT"}, false, {false, false, false}},
        {{"pan-right,pinch-zoom"}, false, {false, false, false}},
        {{"pan-xy"}, false, {true, false, false}},
        {{"manipulation"}, false, {false, false, false}},
        {{""}, false, {false, false, false}},
        {{"manipulation"}, true, {true, false, false}},
        {{"pan-x", "pan-y"}, false, {true, false, false}},  // the last value read decides
        {{"\xC2\xA0none\xE3\x80\x80"}, false, {true, false, true}},  // Unicode spaces trimmed
        {{"\xC2\x85none"}, false, {true, false, false}},               // U+0085 is not trimmed
        {{"\x80\xA0none"}, false, {true, false, false}},               // stray bytes are no space
        {{"\xA0none"}, false, {true, false, false}},                   // not even U+00A0's last byte
        {{"_pan-x"}, false, {true, false, false}},
    };
    // The first case has no values, so indexing values[0] without this check would be undefined.
    for (const auto& c : cases) EXPECT_EQ(claimOf(c.values, c.prevented), c.claim) << (c.values.empty() ? "" : c.values[0]);
}

TEST(GestureArbiter, EdgePress) {
    GestureArbiter a;
    // The edge zone ends just below x = 20: 19.9 is inside, 20 is not.
    EXPECT_EQ(a.down(0, 19.9, 50, kClaimX, PointerKind::touch, 0), verdict(O::pending, G::press, false, {}, {}, true));
    // Claims are cleared for an edge press: a horizontal drag is the back swipe.
    EXPECT_EQ(a.move(10, 60, 50), verdict(O::bubble, G::dragX, true, A::back, {}, true));
    // A further down without an up starts a fresh press, so the drag above leaves no trace here.
    EXPECT_EQ(a.down(0, 20, 50, kClaimX, PointerKind::touch, 0).edge, false);
    // A mouse press gets no edge treatment, even at x = 0.
    EXPECT_EQ(a.down(0, 0, 50, kNone, PointerKind::mouse, 0).edge, false);
}

TEST(GestureArbiter, SlopAndDirection) {
    struct Case { PointerKind pointer; WidgetGestureClaim claim; double dx, dy; std::optional<GestureVerdict> v; };
    // Exactly 10 of travel is still a press, 10.01 is a drag. With 8 and 8 neither axis passes 10
    // but the straight distance, about 11.3, does, and the tie goes to the vertical. A mouse drag
    // belongs to the widget without any claim.
    const Case cases[] = {
        {PointerKind::touch, kNone, 10, 0, verdict(O::pending, G::press, false)},
        {PointerKind::touch, kNone, 10.01, 0, verdict(O::bubble, G::dragX, true, A::swipe)},
        {PointerKind::touch, kNone, 8, 8, verdict(O::bubble, G::dragY, true, A::scroll)},
        {PointerKind::pen, kClaimX, 0, 20, verdict(O::bubble, G::dragY, true, A::scroll)},
        {PointerKind::pen, kClaimX, 20, 0, verdict(O::widget, G::dragX, false)},
        {PointerKind::mouse, kNone, 20, 0, verdict(O::widget, G::dragX, false)},
        {PointerKind::mouse, kNone, 0, -20, verdict(O::widget, G::dragY, false)},
    };
    for (const auto& c : cases) {
        GestureArbiter a;
        // Pressing at x = 100 keeps clear of the edge zone, which would clear the claims under
        // test.
        a.down(0, 100, 100, c.claim, c.pointer, 0);
        EXPECT_EQ(a.move(5, 100 + c.dx, 100 + c.dy), c.v) << c.dx << "," << c.dy;
    }
}

TEST(GestureArbiter, HoldByTickAndByUp) {
    GestureArbiter a;
    a.down(1000, 100, 100, kNone, PointerKind::touch, 0);
    // The press at 1000 plus a hold time of 500.
    EXPECT_EQ(a.holdDeadline(), 1500);
    EXPECT_EQ(a.tick(1499), verdict(O::pending, G::press, false));
    EXPECT_EQ(a.tick(1500), verdict(O::bubble, G::hold, true, A::menu));
    // The cancel flag is raised only by the verdict that hands the press to the bubble; later
    // ticks repeat the owner with it lowered.
    EXPECT_EQ(a.tick(1600), verdict(O::bubble, G::hold, false, A::menu));
    EXPECT_EQ(a.holdDeadline(), std::nullopt);

    GestureArbiter b;
    b.down(0, 100, 100, kClaimHold, PointerKind::touch, 0);
    // No tick came at 500, so up has to notice by itself that the hold time has passed.
    EXPECT_EQ(b.up(600, 100, 100), verdict(O::widget, G::hold, false, {}, E::contextmenu));
    EXPECT_EQ(b.lastTap(), std::nullopt);
}

TEST(GestureArbiter, MouseNeverHolds) {
    GestureArbiter a;
    a.down(0, 100, 100, kClaimHold, PointerKind::mouse, 0);
    EXPECT_EQ(a.holdDeadline(), std::nullopt);
    EXPECT_EQ(a.up(100000, 100, 100), verdict(O::widget, G::tap, false));
}

TEST(GestureArbiter, DoubleTap) {
    struct Case { double dt; double x, y; bool doubleTap; };
    // Here dt runs from the first release to the second press: 300 still pairs, 301 does not. The
    // distance limit includes 40, as (50, 90) shows against (50, 91); (80, 70) is about 36 away.
    const Case cases[] = {{300, 80, 70, true}, {301, 80, 70, false}, {100, 50, 91, false}, {100, 50, 90, true}};
    for (const auto& c : cases) {
        GestureArbiter a;
        a.down(0, 50, 50, kNone, PointerKind::touch, 0);
        EXPECT_EQ(a.up(100, 50, 50), verdict(O::widget, G::tap, false));
        a.down(100 + c.dt, c.x, c.y, kNone, PointerKind::touch, 0);
        auto v = a.up(100 + c.dt + 10, c.x, c.y);
        EXPECT_EQ(v->gesture, c.doubleTap ? G::doubleTap : G::tap) << c.dt << " " << c.x << "," << c.y;
        if (c.doubleTap) {
            EXPECT_EQ(v, verdict(O::widget, G::doubleTap, false, {}, E::dblclick));
            // No last tap is kept after a double tap.
            a.down(100 + c.dt + 20, c.x, c.y, kNone, PointerKind::touch, 0);
            // This press comes 10 after the second release on the same spot, so a remembered tap
            // would have paired with it.
            EXPECT_EQ(a.up(100 + c.dt + 30, c.x, c.y)->gesture, G::tap);
        }
    }
}

TEST(GestureArbiter, WidgetHoldPassesToTheBubbleOnlyVertically) {
    GestureArbiter a;
    a.down(0, 100, 100, kClaimHold, PointerKind::touch, 0);
    EXPECT_EQ(a.tick(500), verdict(O::widget, G::hold, false, {}, E::contextmenu));
    EXPECT_EQ(a.move(600, 100, 120), verdict(O::bubble, G::dragY, true, A::scroll));

    GestureArbiter b;
    b.down(0, 100, 100, kClaimHold, PointerKind::touch, 0);
    b.tick(500);
    EXPECT_EQ(b.move(600, 130, 100), verdict(O::widget, G::hold, false));
    // The sideways move of 30 settled the direction, so the later 200 downwards can't hand the
    // hold to the bubble.
    EXPECT_EQ(b.move(700, 130, 300), verdict(O::widget, G::hold, false));  // locked
}

TEST(GestureArbiter, SecondaryMouseButton) {
    GestureArbiter a;
    // Button 2 is decided on the press itself, without waiting for a hold. The event comes with
    // this verdict only; the release repeats owner and gesture without it.
    EXPECT_EQ(a.down(0, 50, 50, kClaimHold, PointerKind::mouse, 2),
              verdict(O::widget, G::menuClick, false, {}, E::contextmenu));
    EXPECT_EQ(a.up(10, 50, 50), verdict(O::widget, G::menuClick, false));
    EXPECT_EQ(a.down(0, 50, 50, kNone, PointerKind::mouse, 2), verdict(O::bubble, G::menuClick, true, A::menu));
}

TEST(GestureArbiter, CallsWithoutPressAndCancel) {
    GestureArbiter a;
    EXPECT_EQ(a.move(0, 1, 1), std::nullopt);
    EXPECT_EQ(a.tick(0), std::nullopt);
    EXPECT_EQ(a.up(0, 1, 1), std::nullopt);
    a.down(0, 50, 50, kNone, PointerKind::touch, 0);
    a.up(10, 50, 50);
    // The press has already ended, so what is left to clear is the tap at 10, which the next one
    // would otherwise pair with.
    a.cancel();
    a.down(20, 50, 50, kNone, PointerKind::touch, 0);
    EXPECT_EQ(a.up(30, 50, 50)->gesture, G::tap);  // cancel forgot the last tap
}

TEST(GestureVerdict, RawTexts) {
    EXPECT_EQ(rawValue(G::doubleTap), "double-tap");
    EXPECT_EQ(gestureFromRaw("menu-click"), G::menuClick);
    EXPECT_EQ(gestureFromRaw("Tap"), std::nullopt);
    EXPECT_EQ(bubbleActionFromRaw("back"), A::back);
    EXPECT_EQ(gestureEventFromRaw("contextmenu"), E::contextmenu);
    EXPECT_EQ(gestureOwnerFromRaw("pending"), O::pending);
    EXPECT_EQ(GesturePolicy::pointerKindFromRaw("pen"), PointerKind::pen);
    EXPECT_EQ(GesturePolicy::pointerKindFromRaw("Pen"), std::nullopt);
}

}  // namespace bw
