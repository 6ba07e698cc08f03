// The SDK bridge: one "bridge" host call, checked, gated and routed to the owner or to the request
// machinery. The script always receives undefined; refusals cost at most a capped diagnostic.
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr size_t maxMethodCharacters = 64;
// Applied to each counter separately, so a flood of rejected calls doesn't use up the reports for
// preview or activation refusals.
constexpr int64_t maxBridgeReports = 20;

const std::string hapticLimitVisible =
    "haptics over 5 per burst or 10 per second, or outside a touch after a 1 s series, are dropped";
const std::string hapticLimitHidden = "haptics of a hidden widget are dropped";

// Counts a diagnostic against its per-engine cap; false once the cap is reached.
bool countReport(int64_t& reported) {
    if (reported >= maxBridgeReports) return false;
    reported += 1;
    return true;
}

}  // namespace

// Expects a JSON array of the form [name, arguments]. Unparsable text or a value that isn't an
// array leaves call null, which ends in the rejection below.
void LocalSandboxEngine::handleBridgeCall(const std::string& json) {
    auto parsed = JSONValue::parse(json);
    const JSONValue::Array* call = parsed ? parsed->asArray() : nullptr;
    // Gives the two references something to bind to that lives as long as the function when an
    // element is missing.
    const JSONValue none;
    const JSONValue& name = call && !call->empty() ? (*call)[0] : none;
    const JSONValue& arguments = call && call->size() > 1 ? (*call)[1] : none;

    std::string method = "undefined";
    // Text for diagnostics and reports: ["x"] gives x, [42] gives 42, and an empty array stays
    // "undefined". The check below gets the untrimmed name, so cutting the text can't turn an
    // unknown method into a known one.
    if (call && !call->empty()) method = name.asString() ? *name.asString() : name.jsonText();
    method = graphemePrefix(method, maxMethodCharacters);

    auto action = call ? SdkPolicy::checkBridgeCall(name, arguments) : std::nullopt;
    if (!action) {
        if (countReport(rejectedBridgeReported_)) diag("bridge-rejected", method + ": unknown method or malformed arguments");
        return;
    }

    if (config_.context.preview && !SdkPolicy::allowedInPreview(name)) {
        if (countReport(previewBlockedReported_))
            diag("preview-blocked", method + " ignored: a preview (an inline result not sent yet) takes no actions");
        // Requests and wallet calls carry an id, so they are answered with a NOT_ALLOWED record
        // instead of being left open. This happens even after the diagnostic cap is reached.
        std::optional<int64_t> id;
        if (auto* request = std::get_if<SdkPolicy::Action::Request>(&action->value)) id = request->id;
        if (auto* wallet = std::get_if<SdkPolicy::Action::Wallet>(&action->value)) id = wallet->id;
        if (id) {
            JSONObject record;
            record.setValue(JSONValue::string("answer"), "type");
            record.setValue(JSONValue::number(static_cast<double>(*id)), "id");
            record.setValue(JSONValue::string("NOT_ALLOWED"), "error");
            record.setValue(JSONValue::string("preview"), "reason");
            postAnswer(JSONValue::object(std::move(record)).jsonText());
        }
        return;
    }

    using Action = SdkPolicy::Action;
    // Resize anchors and data watches go straight to the owner, without a tap. Requests and wallet
    // calls have gates of their own, and copying text goes through the tap gate here.
    if (auto* anchor = std::get_if<Action::SetResizeAnchor>(&action->value)) {
        withDelegate([&](SandboxEngineDelegate& d) { d.engineResizeAnchor(*this, anchor->anchor); });
    } else if (auto* watch = std::get_if<Action::WatchPublicData>(&action->value)) {
        withDelegate([&](SandboxEngineDelegate& d) { d.engineWatchesPublicData(*this, watch->watch); });
    } else if (auto* request = std::get_if<Action::Request>(&action->value)) {
        gateRequest(request->id, request->data, request->wallet);
    } else if (auto* wallet = std::get_if<Action::Wallet>(&action->value)) {
        gateWallet(wallet->id, wallet->call);
    } else if (auto* copy = std::get_if<Action::CopyText>(&action->value)) {
        if (allowPrivilegedCall(method)) withDelegate([&](SandboxEngineDelegate& d) { d.engineCopyText(*this, copy->text); });
    } else {
        routeAllowedAction(*action, method, arguments);
    }
}

// Links, haptics and ready: the client form of the action, the tap gate, the haptic gate, then the
// action and its report.
void LocalSandboxEngine::routeAllowedAction(const SdkPolicy::Action& action, const std::string& method,
                                       const JSONValue& arguments) {
    auto widgetAction = WidgetAction::make(action);
    if (!widgetAction) {
        if (countReport(rejectedBridgeReported_)) diag("bridge-rejected", method + ": unknown method or malformed arguments");
        return;
    }
    // Comes before the haptic gate, so a privileged call has already spent its tap even if the
    // haptic is then dropped.
    if (!allowPrivilegedCall(method)) return;
    if (std::holds_alternative<WidgetAction::Haptic>(widgetAction->value)) {
        // The clock's seconds are passed as milliseconds. Both drop and report discard the haptic;
        // only report also explains why.
        switch (haptics_.decide(mediaTime() * 1000, visible_)) {
            case SdkPolicy::HapticDecision::play:
                break;
            case SdkPolicy::HapticDecision::drop:
                return;
            case SdkPolicy::HapticDecision::report:
                diag("haptic-limit", visible_ ? hapticLimitVisible : hapticLimitHidden);
                return;
        }
    }
    std::string argsJson = arguments.jsonText();
    withDelegate([&](SandboxEngineDelegate& d) {
        d.engineAction(*this, *widgetAction);
        d.engineBridge(*this, method, argsJson);
    });
}

// True while a gesture is unspent: active 7 with consumed 6 passes if the widget is visible. After
// spendTap the values are 0 and 7, so the next call fails until a newer gesture becomes active.
bool LocalSandboxEngine::tapActivated() const {
    if (config_.policy == SandboxPolicy::compat) return true;
    return consumedGesture_ < activeGesture_ && visible_;
}

void LocalSandboxEngine::spendTap() {
    consumedGesture_ = activeGesture_;
    activeGesture_ = 0;
}

// Under the compat policy, or for a method that isn't privileged, the call passes and the tap is
// kept. Otherwise success spends it, so ask only once per call and only when the action is about
// to go ahead.
bool LocalSandboxEngine::allowPrivilegedCall(const std::string& method) {
    if (config_.policy == SandboxPolicy::compat || !SdkPolicy::isPrivilegedMethod(method)) return true;
    if (tapActivated()) {
        spendTap();
        return true;
    }
    if (countReport(blockedBridgeReported_))
        diag("activation-blocked", method +
                                       " ignored: it needs a tap on the visible widget and runs in that tap's handler, "
                                       "one call per tap (called from the " +
                                       currentKind_ + " task)");
    return false;
}

// Posted to the engine instead of dispatched here, because the script is still inside its host
// call. The record reaches it later as a "bridge" task.
void LocalSandboxEngine::postAnswer(std::string record) {
    post([record = std::move(record)](LocalSandboxEngine& engine) { engine.enqueueTask("bridge", record); });
}

}  // namespace bw
