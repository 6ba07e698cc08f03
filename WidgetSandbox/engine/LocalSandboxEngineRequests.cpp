// Widget requests and wallet calls: the request gate, the hand-over to the owner with a completion
// that counts once from any thread, and the answer record each outcome becomes.
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/protocol/SdkPolicyData.h"
#include "platform/Clock.h"

namespace bw {

namespace {

using SdkPolicy::RequestVerdict;

constexpr int64_t maxBlockedRequestReports = 20;

// Text for the diagnostic that the host sees; the widget gets the short codes set in
// refuseRequest. A verdict without a text of its own is given by its raw value.
std::string requestRefusalReason(RequestVerdict verdict) {
    switch (verdict) {
        case RequestVerdict::disabled:
            return "the server allows no requests for this message (no can_query: a widget sent without "
                   "allow_queries, or a forwarded copy of one sent without fwd_allow_queries)";
        case RequestVerdict::busy:
            return "a request is already in flight";
        case RequestVerdict::noActivation:
            return "it needs a tap on the visible widget, one request per tap; this message allows no background "
                   "requests (no background_query)";
        case RequestVerdict::rateLimited:
            return "background requests at most once per 5 s";
        case RequestVerdict::noWallet:
            return "the client has no wallet for this user (no WidgetContext.wallet)";
        default:
            return std::string(SdkPolicy::rawValue(verdict));
    }
}

// Replaces the texts that differ for wallet calls and leaves the rest to requestRefusalReason.
std::string walletRefusalReason(RequestVerdict verdict) {
    switch (verdict) {
        case RequestVerdict::noActivation:
            return "it needs a tap on the visible widget, or the answer to a call made by a tap within 10 s; one call "
                   "each";
        case RequestVerdict::busy:
            return "a request or a wallet call is already in flight";
        default:
            return requestRefusalReason(verdict);
    }
}

// The common head of every answer, such as {"type":"answer","id":7}. The callers add either a
// result or an error, in some cases with a reason.
JSONObject answerRecord(int64_t id) {
    JSONObject record;
    record.setValue(JSONValue::string("answer"), "type");
    record.setValue(JSONValue::number(static_cast<double>(id)), "id");
    return record;
}

// What the widget sees for a failure its owner settled: requests know no wallet refusals.
std::string failureCode(WidgetRequestFailure failure, bool wallet) {
    // Both codes become "FAILED" for a plain request, while a wallet call gets them as they are.
    if (!wallet && (failure == WidgetRequestFailure::rejected || failure == WidgetRequestFailure::badRequest))
        return "FAILED";
    return std::string(code(failure));
}

}  // namespace

// Asks requests_ for a verdict and then issues, holds or refuses the request. Times passed to
// requests_ are in milliseconds, here as in finish and show, while mediaTime counts seconds.
void LocalSandboxEngine::gateRequest(int64_t id, const std::string& data, bool wallet) {
    WidgetContext context = config_.context.effective();
    RequestVerdict verdict = requests_.decide(mediaTime() * 1000, tapActivated(), visible_, context.canQuery,
                                              context.backgroundQuery, wallet, context.wallet);
    switch (verdict) {
        case RequestVerdict::foreground:
            // Under the strict policy a foreground request uses up the tap, and does so before the
            // owner is called. A background request leaves the tap alone.
            if (config_.policy == SandboxPolicy::strict) spendTap();
            issueRequest(id, data, wallet);
            return;
        case RequestVerdict::background:
            issueRequest(id, data, wallet);
            return;
        case RequestVerdict::held:
            // The widget gets no answer yet. The request waits here until setVisibleOnThread
            // issues it.
            heldRequest_ = HeldRequest{id, data};
            return;
        default:
            break;
    }
    // A wallet request that lacks a tap gets its own text, because the general one goes on to
    // speak of background requests.
    std::string reason = wallet && verdict == RequestVerdict::noActivation
                             ? "a request for the wallet needs a tap on the visible widget, one request per tap"
                             : requestRefusalReason(verdict);
    refuseRequest(id, verdict, "request refused (" + std::string(SdkPolicy::rawValue(verdict)) + "): " + reason);
}

// Like gateRequest, but a wallet call is neither held nor run in the background: a verdict other
// than the two below is a refusal. A granted call goes ahead without spending a tap.
void LocalSandboxEngine::gateWallet(int64_t id, const WalletCall& call) {
    WidgetContext context = config_.context.effective();
    RequestVerdict verdict = requests_.decideWallet(
        mediaTime() * 1000,
        {.gesture = tapActivated(), .visible = visible_, .canQuery = context.canQuery, .wallet = context.wallet});
    switch (verdict) {
        case RequestVerdict::foreground:
            if (config_.policy == SandboxPolicy::strict) spendTap();
            handOverWallet(id, call);
            return;
        case RequestVerdict::granted:
            handOverWallet(id, call);
            return;
        default:
            break;
    }
    refuseRequest(id, verdict,
                  "wallet." + std::string(call.method()) + " refused (" + std::string(SdkPolicy::rawValue(verdict)) +
                      "): " + walletRefusalReason(verdict));
}

// Builds the callback through which the owner answers. It may be called on another thread, so it
// does no work itself but posts the outcome to the engine, where deliverAnswer runs.
WidgetRequestCompletion LocalSandboxEngine::completionFor(int64_t id, bool wallet) {
    // Holds the engine weakly: a completion that outlives it does nothing.
    return WidgetRequestCompletion([weak = weak_from_this(), id, wallet](WidgetRequestOutcome outcome) {
        auto engine = weak.lock();
        if (!engine) return;
        engine->post([id, wallet, outcome = std::move(outcome)](LocalSandboxEngine& self) {
            self.deliverAnswer(id, outcome, wallet);
        });
    });
}

void LocalSandboxEngine::issueRequest(int64_t id, const std::string& data, bool wallet) {
    // False even for a request meant for the wallet: its answer follows the rules for requests,
    // including the "FAILED" code. The wallet flag goes to the owner inside WidgetRequest.
    WidgetRequestCompletion respond = completionFor(id, false);
    auto owner = delegate();
    if (!owner) {
        // Without an owner the request still ends through its completion. That way deliverAnswer
        // tells requests_ that it is over and the widget gets an answer.
        respond.settle(WidgetRequestOutcome::unsupported());
        return;
    }
    // The lambda refers to locals of this method and moves respond out, so hostWork has to run it
    // before it returns, and once at most.
    hostWork([&] { owner->engineRequest(*this, WidgetRequest{data, wallet}, std::move(respond)); });
}

void LocalSandboxEngine::handOverWallet(int64_t id, const WalletCall& call) {
    // True keeps the wallet's own failure codes in the answer.
    WidgetRequestCompletion respond = completionFor(id, true);
    auto owner = delegate();
    if (!owner) {
        respond.settle(WidgetRequestOutcome::unsupported());
        return;
    }
    hostWork([&] { owner->engineWallet(*this, call, std::move(respond)); });
}

void LocalSandboxEngine::reportBlockedRequest(const std::string& message) {
    // The limit is shared by refused requests, refused wallet calls and those no client handles.
    // It silences the diagnostic alone; the widget still gets its answers.
    if (blockedRequestsReported_ >= maxBlockedRequestReports) return;
    blockedRequestsReported_ += 1;
    diag("request-blocked", message);
}

// Answers a request that was not issued. It leaves requests_ alone, since a call to finish after a
// "busy" verdict would end the request that is still in flight.
void LocalSandboxEngine::refuseRequest(int64_t id, RequestVerdict verdict, const std::string& message) {
    reportBlockedRequest(message);
    JSONObject record = answerRecord(id);
    auto error = SdkPolicy::requestRefusal(verdict);
    // "error" is the broad code, with notAllowed for a verdict that has no code of its own, and
    // "reason" names the exact verdict.
    record.setValue(JSONValue::string(std::string(SdkPolicy::rawValue(error.value_or(SdkPolicy::RequestError::notAllowed)))),
                    "error");
    record.setValue(JSONValue::string(std::string(SdkPolicy::rawValue(verdict))), "reason");
    postAnswer(JSONValue::object(std::move(record)).jsonText());
}

// Turns an outcome into the widget's answer. Each path calls requests_.finish once, with the time
// for an accepted answer and with nullopt otherwise; a new path must do the same, or requests_ is
// not told that the request has ended.
void LocalSandboxEngine::deliverAnswer(int64_t id, const WidgetRequestOutcome& outcome, bool wallet) {
    if (dead_) return;
    JSONObject record = answerRecord(id);
    if (outcome.isUnsupported()) {
        requests_.finish(std::nullopt);
        reportBlockedRequest(wallet ? "wallet call refused: the client handles no wallet calls (WidgetHost.onWallet)"
                                    : "request refused: the client handles no requests (WidgetHost.onRequest)");
        record.setValue(JSONValue::string("NOT_ALLOWED"), "error");
        record.setValue(JSONValue::string("unsupported"), "reason");
    } else if (auto* failure = std::get_if<WidgetRequestFailure>(&outcome.value)) {
        requests_.finish(std::nullopt);
        record.setValue(JSONValue::string(failureCode(*failure, wallet)), "error");
    } else {
        // With the two cases above ruled out, the outcome holds an answer. It comes from the owner
        // and is checked before the widget sees it.
        auto checked = SdkPolicy::checkRequestAnswer(std::get<WidgetRequestAnswer>(outcome.value));
        if (checked) {
            requests_.finish(mediaTime() * 1000);
            // An answer without a result is still a success: the widget gets "result" as null and
            // no "error".
            record.setValue(checked->result ? JSONValue::string(*checked->result) : JSONValue::null(), "result");
        } else {
            // A refused answer counts as a failure for requests_. The host learns the cause from
            // the diagnostic, the widget just the code.
            requests_.finish(std::nullopt);
            diag("answer-rejected", "the answer's result is not text of at most " +
                                        std::to_string(SdkPolicy::maxRequestResultBytes) +
                                        " bytes (UTF-8, no NUL); the widget gets INVALID_ANSWER");
            record.setValue(JSONValue::string("INVALID_ANSWER"), "error");
        }
    }
    // The answer travels as an ordinary task, so it can wait for the boot or be deferred by the
    // CPU budgets.
    enqueueTask("bridge", JSONValue::object(std::move(record)).jsonText());
}

}  // namespace bw
