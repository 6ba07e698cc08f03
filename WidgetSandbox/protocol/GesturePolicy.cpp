/*
 * Decides whether the widget or the surrounding bubble owns a pointer press. A press starts
 * pending in down and is settled by a long hold, by the first movement beyond the slop, or by its
 * release in up. move and tick report the present verdict, and take is the one place that changes
 * the owner of a running press. The class has no clock: callers pass the time in and can use
 * holdDeadline to know when to call tick. The last tap outlives its press so that the next down
 * can recognise a double tap.
 */
#include "WidgetSandbox/protocol/GesturePolicy.h"

#include <array>
#include <cmath>
#include <utility>

#include "platform/RawTable.h"
#include "platform/Text.h"

namespace bw {

namespace {

using V = GestureVerdict;
// Each table serves both directions, enum to text in rawValue and text to enum in the FromRaw
// functions, so the two cannot drift apart.
constexpr RawTable<V::Owner, 3> kOwners{{{V::Owner::pending, "pending"}, {V::Owner::widget, "widget"},
                                         {V::Owner::bubble, "bubble"}}};
constexpr RawTable<V::Gesture, 7> kGestures{{{V::Gesture::press, "press"}, {V::Gesture::tap, "tap"},
                                             {V::Gesture::doubleTap, "double-tap"}, {V::Gesture::hold, "hold"},
                                             {V::Gesture::dragX, "drag-x"}, {V::Gesture::dragY, "drag-y"},
                                             {V::Gesture::menuClick, "menu-click"}}};
constexpr RawTable<V::BubbleAction, 4> kActions{{{V::BubbleAction::menu, "menu"}, {V::BubbleAction::swipe, "swipe"},
                                                 {V::BubbleAction::scroll, "scroll"}, {V::BubbleAction::back, "back"}}};
constexpr RawTable<V::Event, 2> kEvents{{{V::Event::dblclick, "dblclick"}, {V::Event::contextmenu, "contextmenu"}}};
constexpr RawTable<GesturePolicy::PointerKind, 3> kPointers{{{GesturePolicy::PointerKind::touch, "touch"},
                                                             {GesturePolicy::PointerKind::pen, "pen"},
                                                             {GesturePolicy::PointerKind::mouse, "mouse"}}};

// The same set that JavaScript's String trim removes, line separators and the byte order mark
// included.
bool isTrimmedSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        const UTF8Read read = readUTF8(s, begin);
        if (!isTrimmedSpace(read.scalar)) break;
        begin += read.length;
    }
    size_t end = s.size();
    while (end > begin) {
        // Continuation bytes have the bit form 10xxxxxx. A no-break space, C2 A0, is thus read
        // from C2 and not from its second byte.
        size_t start = end - 1;  // back up to the lead byte
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const UTF8Read read = readUTF8(s, start);
        // A scalar that does not end exactly at end comes from malformed bytes, so trimming stops
        // there.
        if (!isTrimmedSpace(read.scalar) || start + read.length != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool isWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Finds the word only where no letter, digit or underscore touches it. "pan-x" is found in "pan-x
// pan-y" but not in "pan-xy"; after a rejected hit the search resumes one byte further on.
bool containsWord(std::string_view s, std::string_view word) {
    for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
        const bool before = at == 0 || !isWordChar(s[at - 1]);
        const size_t after = at + word.size();
        if (before && (after >= s.size() || !isWordChar(s[after]))) return true;
    }
    return false;
}

}  // namespace

std::string_view rawValue(V::Owner v) { return rawText(kOwners, v); }
std::string_view rawValue(V::Gesture v) { return rawText(kGestures, v); }
std::string_view rawValue(V::BubbleAction v) { return rawText(kActions, v); }
std::string_view rawValue(V::Event v) { return rawText(kEvents, v); }
std::optional<V::Owner> gestureOwnerFromRaw(std::string_view raw) { return fromRawText(kOwners, raw); }
std::optional<V::Gesture> gestureFromRaw(std::string_view raw) { return fromRawText(kGestures, raw); }
std::optional<V::BubbleAction> bubbleActionFromRaw(std::string_view raw) { return fromRawText(kActions, raw); }
std::optional<V::Event> gestureEventFromRaw(std::string_view raw) { return fromRawText(kEvents, raw); }

namespace GesturePolicy {

std::string_view rawValue(PointerKind kind) { return rawText(kPointers, kind); }
std::optional<PointerKind> pointerKindFromRaw(std::string_view raw) { return fromRawText(kPointers, raw); }

WidgetGestureClaim claimOf(const std::vector<std::string>& touchActions, bool prevented) {
    bool x = prevented;
    for (const auto& raw : touchActions) {
        std::string value(trim(raw));
        for (char& c : value)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // These values say nothing about horizontal movement and leave x as it was.
        if (value.empty() || value == "auto" || value == "manipulation") continue;
        if (value == "none") return {true, false, true};
        // The widget claims horizontal movement when the value names no horizontal pan: "pan-y"
        // gives true, "pan-x pan-y" gives false.
        x = !(containsWord(value, "pan-x") || containsWord(value, "pan-left") || containsWord(value, "pan-right"));
    }
    return {x, false, false};
}

}  // namespace GesturePolicy

// Repeats the state without cancelling and without an event, so both are reported only by the call
// that made the decision. Needs a press, as take and holdTest do.
GestureVerdict GestureArbiter::current() const {
    return {press_->owner, press_->gesture, false, press_->action, std::nullopt, press_->edge};
}

// Moves the press to a new owner and gesture; the bubble's verdict cancels the page's sequence.
GestureVerdict GestureArbiter::take(V::Owner owner, V::Gesture gesture, std::optional<V::BubbleAction> action,
                                    std::optional<V::Event> event) {
    press_->owner = owner;
    press_->gesture = gesture;
    press_->action = action;
    return {owner, gesture, owner == V::Owner::bubble, action, event, press_->edge};
}

GestureVerdict GestureArbiter::down(double t, double x, double y, WidgetGestureClaim claim,
                                    GesturePolicy::PointerKind pointer, int button) {
    using GesturePolicy::PointerKind;
    const bool edge = pointer != PointerKind::mouse && x < GesturePolicy::edgeStripPx;
    // The time runs from the previous tap's release to this press, the distance between the two
    // starting points. Both limits are inclusive.
    const bool second = lastTap_ && t - lastTap_->t <= GesturePolicy::doubleTapMs &&
                        std::hypot(x - lastTap_->x, y - lastTap_->y) <= GesturePolicy::doubleTapSlopPx;
    // Any new press uses up the remembered tap, even if it turns into a drag. The comparison above
    // must therefore come first.
    lastTap_.reset();
    // A touch or pen press in the edge strip drops the page's claim before it is stored, so later
    // decisions never see it.
    if (edge) claim = GesturePolicy::noClaim;
    press_ = Press{t, x, y, claim, pointer, edge, second, false, V::Owner::pending, V::Gesture::press, std::nullopt};
    // Button 2 of a mouse is settled on the press itself. As the owner is no longer pending, the
    // release cannot count as a tap.
    if (pointer == PointerKind::mouse && button == 2) {
        if (claim.hold) return take(V::Owner::widget, V::Gesture::menuClick, std::nullopt, V::Event::contextmenu);
        return take(V::Owner::bubble, V::Gesture::menuClick, V::BubbleAction::menu, std::nullopt);
    }
    return current();
}

// Yields a verdict only at the moment a pending touch or pen press has lasted holdMs. Afterwards
// the owner is set, so the hold is not announced twice.
std::optional<GestureVerdict> GestureArbiter::holdTest(double t) {
    if (press_->owner != V::Owner::pending || press_->pointer == GesturePolicy::PointerKind::mouse ||
        t - press_->t0 < GesturePolicy::holdMs)
        return std::nullopt;
    if (press_->claim.hold) return take(V::Owner::widget, V::Gesture::hold, std::nullopt, V::Event::contextmenu);
    return take(V::Owner::bubble, V::Gesture::hold, V::BubbleAction::menu, std::nullopt);
}

std::optional<GestureVerdict> GestureArbiter::move(double t, double x, double y) {
    if (!press_) return std::nullopt;
    // Time is tested before distance: if no tick came in between, a late first movement still
    // counts as a hold, and its distance is looked at only by the next call.
    if (auto hold = holdTest(t)) return hold;
    Press& p = *press_;
    if (p.locked) return current();
    const double dx = x - p.x0, dy = y - p.y0;
    if (std::hypot(dx, dy) <= GesturePolicy::touchSlopPx) return current();
    // The direction is judged once, at the first point beyond the slop; later turns do not change
    // the owner. Equal distances, such as 30 and 30, count as vertical.
    p.locked = true;
    const bool vertical = std::fabs(dx) <= std::fabs(dy);

    // A hold owned by the widget can still become a scroll if the finger then moves vertically.
    // Sideways movement leaves it with the widget.
    if (p.owner == V::Owner::widget && p.gesture == V::Gesture::hold) {
        if (vertical) return take(V::Owner::bubble, V::Gesture::dragY, V::BubbleAction::scroll, std::nullopt);
        return current();
    }
    if (p.owner != V::Owner::pending) return current();
    if (p.pointer == GesturePolicy::PointerKind::mouse)
        return take(V::Owner::widget, vertical ? V::Gesture::dragY : V::Gesture::dragX, std::nullopt, std::nullopt);
    // Vertical movement goes to the bubble before the claim is consulted, so a claim on x affects
    // horizontal drags alone.
    if (vertical) return take(V::Owner::bubble, V::Gesture::dragY, V::BubbleAction::scroll, std::nullopt);
    if (p.claim.x) return take(V::Owner::widget, V::Gesture::dragX, std::nullopt, std::nullopt);
    return take(V::Owner::bubble, V::Gesture::dragX, p.edge ? V::BubbleAction::back : V::BubbleAction::swipe,
                std::nullopt);
}

std::optional<GestureVerdict> GestureArbiter::tick(double t) {
    if (!press_) return std::nullopt;
    if (auto hold = holdTest(t)) return hold;
    return current();
}

std::optional<GestureVerdict> GestureArbiter::up(double t, double x, double y) {
    // The release is first treated as a movement, so its time and position can still turn the
    // press into a hold or a drag. Only a press that stays pending after that is a tap.
    auto last = move(t, x, y);
    if (!last) return std::nullopt;
    const Press p = *press_;
    press_.reset();
    if (p.owner != V::Owner::pending) return last;
    // lastTap_ stays empty after a double tap, so a third quick tap starts afresh as a single one.
    if (p.second) return GestureVerdict{V::Owner::widget, V::Gesture::doubleTap, false, std::nullopt, V::Event::dblclick,
                                        p.edge};
    lastTap_ = LastTap{t, p.x0, p.y0};
    return GestureVerdict{V::Owner::widget, V::Gesture::tap, false, std::nullopt, std::nullopt, p.edge};
}

void GestureArbiter::cancel() {
    press_.reset();
    // The earlier tap is forgotten too, so it cannot pair with a press that follows the cancelled
    // sequence.
    lastTap_.reset();
}

std::optional<double> GestureArbiter::holdDeadline() const {
    // The same exclusions as in holdTest: no deadline is given for a press that can no longer
    // become a hold.
    if (!press_ || press_->owner != V::Owner::pending || press_->pointer == GesturePolicy::PointerKind::mouse)
        return std::nullopt;
    return press_->t0 + GesturePolicy::holdMs;
}

}  // namespace bw
