/*
 * Decides which page events carry a gesture number and whether another engine restart fits its
 * time window. An event either continues the press remembered from earlier calls, keeping its
 * number, or must pass a content test to open a new one. Restart times are pruned when a refusal
 * is asked for and added when a restart is spent, so `refusal` has to come before each `spend`.
 */
#include "WidgetSandbox/hosting/host/WidgetHostGates.h"

#include <algorithm>

namespace bw {

namespace {

std::string_view typeOf(const JSONValue& event) {
    const JSONObject* object = event.asObject();
    const JSONValue* member = object ? object->value("type") : nullptr;
    const std::string* text = member ? member->asString() : nullptr;
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

const std::set<std::string, std::less<>>& WidgetActivationGate::types() {
    static const std::set<std::string, std::less<>> made{"click",   "dblclick",    "mousedown",
                                                         "mouseup", "pointerdown", "pointerup"};
    return made;
}

bool WidgetActivationGate::isUserActivation(const JSONValue& event) {
    const JSONObject* object = event.asObject();
    if (!object) return false;
    std::string_view type = typeOf(event);
    if (!types().count(type)) return false;
    if (type != "click" && type != "dblclick") return true;
    const JSONValue* detail = object->value("detail");
    const double* count = detail ? detail->asNumber() : nullptr;
    return count && *count > 0;
}

std::optional<int64_t> WidgetActivationGate::gestureFor(const JSONValue& event) {
    if (!event.asObject()) return std::nullopt;
    std::string type(typeOf(event));
    if (!types().count(type)) return std::nullopt;
    bool same = false;
    // A first press sends pointerdown, mousedown, pointerup, mouseup and click, all numbered 1.
    // The second pointerdown makes it 2, and the dblclick after the second click stays 2.
    if (type == "mousedown")
        same = lastActivationType_ == "pointerdown";
    else if (type == "pointerup" || type == "mouseup" || type == "click")
        same = pressOpen_;
    else if (type == "dblclick")
        same = lastActivationType_ == "click";
    if (!same) {
        // Only an event that continues no press is tested, so a click with "detail" 0 passes
        // within an open press but alone gets no number.
        if (!isUserActivation(event)) {
            pressBegan();
            return std::nullopt;
        }
        ++gestureNumber_;
    }
    pressOpen_ = type != "click" && type != "dblclick";
    lastActivationType_ = type;
    return gestureNumber_;
}

void WidgetActivationGate::pressBegan() {
    pressOpen_ = false;
    lastActivationType_.clear();
}

std::optional<std::string> EngineRestartBudget::refusal(const std::string& reason, double now) {
    // The comparison is strict: a restart exactly 60 seconds old still counts.
    std::erase_if(restarts_, [&](double at) { return now - at > windowSeconds; });
    if (restarts_.size() >= maxRestarts)
        return reason + " again after " + std::to_string(maxRestarts) + " restarts within " +
               std::to_string(int(windowSeconds)) + " s; it was not started again";
    return std::nullopt;
}

size_t EngineRestartBudget::spend(double now) {
    restarts_.push_back(now);
    return restarts_.size();
}

}  // namespace bw
