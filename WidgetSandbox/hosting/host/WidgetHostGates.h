// The host's gates on what the page and the engine's process may set off: which page events count as
// a person's activation, with the gesture numbers the engine's SDK gates rely on, and how often a
// widget whose engine's process ended under it boots again.
//
// Threads: neither class is bound to a thread or locked. The host keeps both on its executor and
// checks that it is there before it touches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

// Numbers a person's gestures: every event of one press (pointerdown, mousedown, pointerup, mouseup,
// click, then a dblclick that follows the click) carries the same number to the engine.
class WidgetActivationGate {
public:
    // The event types that can carry a user activation.
    static const std::set<std::string, std::less<>>& types();

    // Whether an event record could be a person's activation by its own content: an object whose
    // "type" is one of `types()`; a click or double click must also carry a "detail" (its click
    // count) above 0, as one sent by a key or by script has 0 or none. It reads neither the page's
    // trust flag nor the press state, and changes nothing.
    static bool isUserActivation(const JSONValue& event);

    // For a trusted event: the gesture number when it is an activation, counting a new gesture
    // where it does not continue the press before it, and updating the press state; none otherwise.
    std::optional<int64_t> gestureFor(const JSONValue& event);
    // A new press starts (the page's "gesture" message, or any pointerdown): the last one is closed.
    void pressBegan();

private:
    int64_t gestureNumber_ = 0;
    bool pressOpen_ = false;
    std::string lastActivationType_;
};

// A widget whose engine's process ended under it boots again on a fresh engine, at most
// `maxRestarts` times within `windowSeconds`.
class EngineRestartBudget {
public:
    static constexpr size_t maxRestarts = 3;
    static constexpr double windowSeconds = 60;

    // Why a restart at `now` (seconds, media time) is refused, or none when the window has room.
    std::optional<std::string> refusal(const std::string& reason, double now);
    // Records a restart at `now`; answers how many the window now holds.
    size_t spend(double now);

private:
    std::vector<double> restarts_;
};

}  // namespace bw
