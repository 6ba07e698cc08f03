// Who owns a pointer sequence that begins on a widget: the widget's page (taps, double taps,
// claimed drags and holds) or the bubble around it (scrolling, swipes, the back swipe, the menu).
// Pure values: the client feeds an arbiter with pointer events and calls tick() at holdDeadline().
#pragma once

#include <optional>
#include <string_view>
#include <vector>
#include <string>

namespace bw {

struct WidgetGestureClaim {
    bool x = false;
    bool y = false;  // never set by claimOf and never read by the arbiter
    bool hold = false;
    bool operator==(const WidgetGestureClaim&) const = default;
};

struct GestureVerdict {
    enum class Owner { pending, widget, bubble };
    enum class Gesture { press, tap, doubleTap, hold, dragX, dragY, menuClick };
    enum class BubbleAction { menu, swipe, scroll, back };
    enum class Event { dblclick, contextmenu };

    Owner owner;
    Gesture gesture;
    bool cancel;
    std::optional<BubbleAction> action;
    std::optional<Event> event;
    bool edge;

    bool operator==(const GestureVerdict&) const = default;
};

std::string_view rawValue(GestureVerdict::Owner owner);
std::string_view rawValue(GestureVerdict::Gesture gesture);
std::string_view rawValue(GestureVerdict::BubbleAction action);
std::string_view rawValue(GestureVerdict::Event event);
std::optional<GestureVerdict::Owner> gestureOwnerFromRaw(std::string_view raw);
std::optional<GestureVerdict::Gesture> gestureFromRaw(std::string_view raw);
std::optional<GestureVerdict::BubbleAction> bubbleActionFromRaw(std::string_view raw);
std::optional<GestureVerdict::Event> gestureEventFromRaw(std::string_view raw);

namespace GesturePolicy {

inline constexpr double touchSlopPx = 10;
inline constexpr double holdMs = 500;
inline constexpr double doubleTapMs = 300;
inline constexpr double doubleTapSlopPx = 40;
inline constexpr double edgeStripPx = 20;
inline constexpr WidgetGestureClaim noClaim{};

enum class PointerKind { touch, pen, mouse };
std::string_view rawValue(PointerKind kind);
std::optional<PointerKind> pointerKindFromRaw(std::string_view raw);

// The claim of the page's touch-action values at the pressed point.
WidgetGestureClaim claimOf(const std::vector<std::string>& touchActions, bool prevented);

}  // namespace GesturePolicy

class GestureArbiter {
public:
    struct LastTap {
        double t, x, y;
        bool operator==(const LastTap&) const = default;
    };

    GestureVerdict down(double t, double x, double y, WidgetGestureClaim claim, GesturePolicy::PointerKind pointer,
                        int button);
    std::optional<GestureVerdict> move(double t, double x, double y);
    std::optional<GestureVerdict> tick(double t);
    std::optional<GestureVerdict> up(double t, double x, double y);
    void cancel();
    std::optional<double> holdDeadline() const;

    const std::optional<LastTap>& lastTap() const { return lastTap_; }
    bool inProgress() const { return press_.has_value(); }

    bool operator==(const GestureArbiter&) const = default;

private:
    struct Press {
        double t0, x0, y0;
        WidgetGestureClaim claim;
        GesturePolicy::PointerKind pointer;
        bool edge;
        bool second;
        bool locked;
        GestureVerdict::Owner owner;
        GestureVerdict::Gesture gesture;
        std::optional<GestureVerdict::BubbleAction> action;
        bool operator==(const Press&) const = default;
    };

    GestureVerdict current() const;
    GestureVerdict take(GestureVerdict::Owner owner, GestureVerdict::Gesture gesture,
                        std::optional<GestureVerdict::BubbleAction> action,
                        std::optional<GestureVerdict::Event> event);
    std::optional<GestureVerdict> holdTest(double t);

    std::optional<Press> press_;
    std::optional<LastTap> lastTap_;
};

}  // namespace bw
