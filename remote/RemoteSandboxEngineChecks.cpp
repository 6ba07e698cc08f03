// The SDK rules a remote engine applies a second time, with its own taps, visibility and gates, to
// the bridge calls, copy requests, storage commits, requests and wallet calls of the far engine.
#include <algorithm>

#include "remote/RemoteSandboxEngine.h"
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "WidgetSandbox/protocol/SdkPolicyData.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

// Decides on the engine's thread whether a bridge call, copy, storage commit or request from the
// far engine may reach the owner, relying on this engine's own record of taps and visibility. The
// route methods stop at the first rule that fails. A tap is a grant that `hasLiveGrant` must find
// before `consumeGrant` spends it. Refused bridge, copy and storage calls end in a diagnostic or
// in silence, while a refused request is answered by its id. An admitted request comes back
// through `answerChannel`, which reopens the request gate.
bool RemoteSandboxEngine::hasLiveGrant(double nowMs) {
    checkThread();
    // Prunes before answering. A grant aged exactly 2000 ms still counts, one of 2001 ms is
    // erased. Being hidden makes the answer false but doesn't erase grants that are still young.
    std::erase_if(grants_, [&](const auto& grant) {
        return nowMs - grant.second > grantLifetimeMs || grant.first <= grantConsumed_;
    });
    return visible_ && !grants_.empty();
}

// Spends the lowest gesture: with taps 3, 5 and 9, gesture 3 goes and two more calls remain
// possible. `grantConsumed_` keeps `rememberTap` from adding 3 again. Age isn't checked here, so
// callers ask `hasLiveGrant` first.
void RemoteSandboxEngine::consumeGrant() {
    checkThread();
    if (grants_.empty()) return;
    grantConsumed_ = grants_.front().first;
    grants_.erase(grants_.begin());
}

// One tap pays for one privileged call. The compat policy and unprivileged methods pass without
// spending any. After `maxReports` diagnostics the refusals go on without a report.
bool RemoteSandboxEngine::allowRemotePrivilegedCall(const std::string& method) {
    checkThread();
    if (config().policy == SandboxPolicy::compat || !SdkPolicy::isPrivilegedMethod(method)) return true;
    if (hasLiveGrant(mediaTime() * 1000)) {
        consumeGrant();
        return true;
    }
    if (blockedBridgeReported_ < maxReports) {
        ++blockedBridgeReported_;
        toOwner([&](SandboxEngineDelegate& d) {
            d.engineDiag(*this, "activation-blocked", method + " ignored by the host: no tap on the visible widget allows it");
        });
    }
    return false;
}

void RemoteSandboxEngine::reportBridgeRejection(const std::string& detail) {
    checkThread();
    if (rejectedBridgeReported_ >= maxReports) return;
    ++rejectedBridgeReported_;
    toOwner([&](SandboxEngineDelegate& d) { d.engineDiag(*this, "bridge-rejected", detail); });
}

void RemoteSandboxEngine::routeRemoteBridge(const std::string& method, const std::string& argsJson) {
    checkThread();
    if (dead_) return;
    auto reject = [&] {
        reportBridgeRejection(graphemePrefix(method, 64) +
                                          ": rejected by the host (unknown method or malformed arguments)");
    };
    // Sizes are checked before parsing, so an oversized text costs no parse. Both limits are in
    // bytes, and exactly 64 or `maxTextBytes` still passes.
    if (method.size() > 64 || argsJson.size() > maxTextBytes) return reject();
    auto arguments = JSONValue::parse(argsJson);
    if (!arguments || !arguments->asArray()) return reject();
    auto action = SdkPolicy::checkBridgeCall(JSONValue::string(method), *arguments);
    auto clientAction = action ? WidgetAction::make(*action) : std::nullopt;
    if (!clientAction) return reject();
    auto context = config().context;
    if (context.preview && !SdkPolicy::allowedInPreview(JSONValue::string(method))) return;
    if (!allowRemotePrivilegedCall(method)) return;
    if (std::holds_alternative<WidgetAction::Haptic>(clientAction->value) &&
        haptics_.decide(mediaTime() * 1000, visible_) != SdkPolicy::HapticDecision::play)
        return;
    // The owner gets the call twice, first as the checked action and then as text. Each `toOwner`
    // looks the owner up again, so one detached during the first callback doesn't get the second.
    toOwner([&](SandboxEngineDelegate& d) { d.engineAction(*this, *clientAction); });
    toOwner([&](SandboxEngineDelegate& d) { d.engineBridge(*this, method, argsJson); });
}

void RemoteSandboxEngine::routeRemoteCopyText(const std::string& text) {
    checkThread();
    if (dead_ || config().context.preview) return;
    JSONValue::Array arguments{JSONValue::string(text)};
    // The text is wrapped as a one-element argument array so that it passes the same check as a
    // bridge call, and the owner receives the checked copy.
    auto action = SdkPolicy::checkBridgeCall(JSONValue::string("copyText"), JSONValue::array(std::move(arguments)));
    auto copy = action ? std::get_if<SdkPolicy::Action::CopyText>(&action->value) : nullptr;
    if (!copy) return reportBridgeRejection("copyText: rejected by the host");
    if (!allowRemotePrivilegedCall("copyText")) return;
    toOwner([&](SandboxEngineDelegate& d) { d.engineCopyText(*this, copy->text); });
}

void RemoteSandboxEngine::routeRemoteStorage(const std::string& commitJson) {
    checkThread();
    if (dead_ || config().context.preview) return;
    std::optional<SdkPolicy::StorageCommit> commit;
    if (utf16Length(commitJson) <= maxStorageUnits) {
        if (auto parsed = JSONValue::parse(commitJson)) commit = SdkPolicy::checkStorageCommit(*parsed);
    }
    // Too long, unparsable, refused and empty commits all end here, counted apart from bridge
    // rejections.
    if (!commit || commit->isEmpty()) {
        if (rejectedStorageReported_ < maxReports) {
            ++rejectedStorageReported_;
            toOwner([&](SandboxEngineDelegate& d) {
                d.engineDiag(*this, "storage-rejected", "a storage commit the host refused");
            });
        }
        return;
    }
    toOwner([&](SandboxEngineDelegate& d) { d.engineStorageCommit(*this, *commit); });
}

void RemoteSandboxEngine::routeRemoteRequest(int64_t id, const std::optional<ClientRequest>& request) {
    checkThread();
    if (dead_) return;
    double nowMs = mediaTime() * 1000;
    auto config = this->config();
    auto ctx = config.context.effective();
    // Leaves the gate's flags alone: when `inFlight` is the cause of the refusal, it belongs to a
    // request still running.
    auto refuse = [&](WidgetRequestFailure reason) { channel_->answer(id, SandboxRemoteOutcome::failure(reason)); };
    if (!request || config.context.preview || !ctx.canQuery || requests_.inFlight)
        return refuse(WidgetRequestFailure::notAllowed);
    bool strict = config.policy == SandboxPolicy::strict;
    bool activated = !strict || hasLiveGrant(nowMs);

    enum class Admission { foreground, background, granted };
    Admission admission;
    if (auto bot = std::get_if<WidgetRequest>(&*request)) {
        if (!visible_) return refuse(WidgetRequestFailure::rateLimited);
        if (bot->wallet && !ctx.wallet) return refuse(WidgetRequestFailure::notAllowed);
        if (activated) {
            admission = Admission::foreground;
        } else if (bot->wallet) {
            return refuse(WidgetRequestFailure::notAllowed);
        } else if (!ctx.backgroundQuery) {
            return refuse(WidgetRequestFailure::rateLimited);
        } else if (requests_.lastBackground && nowMs - *requests_.lastBackground < 5000) {
            // With a background request admitted at 20000 ms, one at 24999 is refused and one at
            // 25000 passes. `lastBackground` moves only on admission, so refused tries don't
            // extend the wait.
            return refuse(WidgetRequestFailure::rateLimited);
        } else {
            requests_.lastBackground = nowMs;
            requests_.inFlight = true;
            admission = Admission::background;
        }
    } else {
        if (!ctx.wallet) return refuse(WidgetRequestFailure::notAllowed);
        if (activated && visible_) {
            admission = Admission::foreground;
        } else if (activated) {
            return refuse(WidgetRequestFailure::notAllowed);
        } else if (visible_ && requests_.grantAt && nowMs - *requests_.grantAt <= 10000) {
            // A wallet call without a tap can use `grantAt` up to and including 10000 ms after it.
            // Admission resets `grantAt` below, so it serves one call.
            admission = Admission::granted;
        } else {
            return refuse(WidgetRequestFailure::notAllowed);
        }
    }
    if (admission != Admission::background) {
        requests_.inFlight = true;
        requests_.granting = true;
        requests_.grantAt.reset();
    }
    // Only a strict foreground admission rests on a tap. Under other policies `activated` is true
    // without one, so nothing is spent.
    if (admission == Admission::foreground && strict) consumeGrant();

    std::weak_ptr<RemoteSandboxEngine> weak = weak_from_this();
    // The owner may answer late and from another thread, so the answer hops back to the engine's
    // thread and is dropped if the engine is gone.
    WidgetRequestCompletion respond([weak, id](WidgetRequestOutcome outcome) {
        auto owner = weak.lock();
        if (!owner) return;
        owner->queue_->async([owner, id, outcome = std::move(outcome)] { owner->answerChannel(id, outcome); });
    });
    auto delegate = this->delegate();
    // Goes through `respond` like a real answer, so `answerChannel` clears the `inFlight` set
    // above; otherwise later requests would be refused.
    if (!delegate) return respond.settle(WidgetRequestOutcome::unsupported());
    if (auto bot = std::get_if<WidgetRequest>(&*request)) {
        delegate->engineRequest(*this, *bot, std::move(respond));
    } else {
        delegate->engineWallet(*this, std::get<WalletCall>(*request), std::move(respond));
    }
}

void RemoteSandboxEngine::answerChannel(int64_t id, const WidgetRequestOutcome& outcome) {
    checkThread();
    if (dead_) return;
    auto clear = [this] {
        requests_.inFlight = false;
        requests_.held = false;
        requests_.granting = false;
    };
    if (outcome.isUnsupported()) {
        clear();
        return channel_->answer(id, SandboxRemoteOutcome::unsupported());
    }
    if (auto failure = std::get_if<WidgetRequestFailure>(&outcome.value)) {
        clear();
        return channel_->answer(id, SandboxRemoteOutcome::failure(*failure));
    }
    auto& answer = std::get<WidgetRequestAnswer>(outcome.value);
    // The remote engine checks the text again; the gate only counts an answer that passes.
    if (SdkPolicy::checkRequestAnswer(answer)) requests_.finish(mediaTime() * 1000);
    // Cleared after `finish` has seen the gate's flags, and before the channel gets the answer, so
    // that a request made in reply to it doesn't find the gate still closed.
    clear();
    channel_->answer(id, SandboxRemoteOutcome::answer(answer.result));
}

}  // namespace bw
