// The host's reports to the application: console lines and diagnostics into the widget's
// `WidgetDiagnostics` (kept and published by `WidgetReportBoard`), and the SDK reports that passed
// the engine's policy gates: bridge calls, actions, storage commits, resize anchor, public-data
// watch, requests, wallet calls and copied text. Reports arrive on the engine's thread and travel
// the report route to the executor; application callbacks run on the main thread.
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "platform/MainQueue.h"

namespace bw {

namespace {

template <typename T>
void appendTrimmed(SharedList<T>& list, T entry, size_t maximum) {
    // A full list loses its older half at once, so trimming is rare. With a maximum of 100, the
    // entry that finds 100 there leaves 51: 50 kept and itself.
    if (list.size() >= maximum) list.drop_front(maximum / 2);
    list.push_back(std::move(entry));
}

}  // namespace

void WidgetHost::log(const std::string& level, const std::string& text) {
    // Unlike `diag`, this does not move to the executor itself; the caller must already be there.
    checkOnExecutor();
    if (destroyed_) return;
    // The board decides whether the line also goes to `onError`. The handler is copied here, so
    // the main thread does not read the host's field.
    if (board_->log(level, text))
        if (auto handler = onError) onMain([handler, text] { handler(text); });
}

void WidgetHost::diag(const std::string& code, const std::string& detail) {
    if (!onExecutor([code, detail](WidgetHost& self) { self.diag(code, detail); })) return;
    board_->diag(code, detail);
}

// A line past the list's budget is only counted, here on the engine's thread (`admitLog`).
void WidgetHost::engineLog(SandboxEngine&, const std::string& level, const std::string& text) {
    if (!board_->admitLog(level, text)) return;
    // The text is copied, since the caller's references may be gone when the steps run. Nothing is
    // validated here; the line simply follows the same route as the other reports.
    runValidation([level, text](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), level, text] { host->log(level, text); });
    });
}

void WidgetHost::engineDiag(SandboxEngine&, const std::string& code, const std::string& detail) {
    // Takes the route first and calls `diag` on the executor, where its own check passes at once.
    runValidation([code, detail](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), code, detail] { host->diag(code, detail); });
    });
}

// SDK reports.

void WidgetHost::engineBridge(SandboxEngine&, const std::string& method, const std::string& argsJson) {
    runValidation([method, argsJson](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), method, argsJson] {
            // Checked when the step runs, not when the engine reported: a call still on its way
            // when the widget dies is neither recorded nor passed on.
            if (host->state().dead) return;
            // Recorded and published before the callback is handed over, so diagnostics include
            // the call whether or not a handler is set.
            appendTrimmed(host->state().bridge, WidgetDiagnostics::BridgeCall{method, argsJson}, WidgetDiagnostics::maxBridge);
            host->publish();
            host->onMain([host, method, argsJson] {
                if (host->onBridge) host->onBridge(method, argsJson);
            });
        });
    });
}

void WidgetHost::engineAction(SandboxEngine&, const WidgetAction& action) {
    runValidation([action](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), action] {
            if (host->state().dead) return;
            // Actions are kept in the same way as bridge calls, in a list with its own maximum.
            appendTrimmed(host->state().actions, action, WidgetDiagnostics::maxActions);
            host->publish();
            host->onMain([host, action] {
                if (host->onAction) host->onAction(action);
            });
        });
    });
}

void WidgetHost::engineStorageCommit(SandboxEngine&, const SdkPolicy::StorageCommit& commit) {
    runValidation([commit](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), commit] {
            if (host->state().dead) return;
            // A widget that boots again finds what it committed.
            if (commit.local) host->config_.storage.local = *commit.local;
            // Each area is optional: a commit of one alone leaves the other's stored content
            // untouched.
            if (commit.session) host->config_.storage.session = *commit.session;
            // The application hears of each committed area in a separate call, local before
            // session, and of an area without a commit not at all.
            host->onMain([host, commit] {
                if (!host->onStorageCommit) return;
                if (commit.local) host->onStorageCommit(WidgetStorageArea::local, *commit.local);
                if (commit.session) host->onStorageCommit(WidgetStorageArea::session, *commit.session);
            });
        });
    });
}

void WidgetHost::engineResizeAnchor(SandboxEngine&, WidgetResizeAnchor anchor) {
    runValidation([anchor](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), anchor] {
            // A repeated anchor is not published again, so observers see changes only.
            if (host->state().resizeAnchor == anchor) return;
            host->state().resizeAnchor = anchor;
            host->publish();
        });
    });
}

void WidgetHost::engineWatchesPublicData(SandboxEngine&, bool watches) {
    runValidation([watches](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), watches] {
            // The application is told only when the value flips. Two reports of true in a row give
            // one call to `onWatchPublicData`.
            if (host->state().watchesPublicData == watches) return;
            host->state().watchesPublicData = watches;
            host->publish();
            host->onMain([host, watches] {
                if (host->onWatchPublicData) host->onWatchPublicData(watches);
            });
        });
    });
}

namespace {
// Puts the application's answer or failure into the form the engine's completion takes. `std::get`
// would throw for another alternative, so a new one in `RequestResult` needs its own case here.
WidgetRequestOutcome outcomeOf(const WidgetHost::RequestResult& result) {
    if (const auto* answer = std::get_if<WidgetRequestAnswer>(&result)) return {*answer};
    return {std::get<WidgetRequestFailure>(result)};
}
}  // namespace

// `respond` travels by copy through the steps to the application's handler, which may settle it
// long after this call has returned.
void WidgetHost::engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) {
    runValidation([request, respond](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), request, respond] {
            if (host->state().dead) return;
            host->onMain([host, request, respond] {
                // A local copy keeps the function alive during the call, even if the handler
                // replaces `onRequest` while it runs.
                auto handler = host->onRequest;
                // Without a handler the request is settled at once as unsupported, so the widget
                // is not left waiting for an answer nobody will give.
                if (!handler) {
                    respond.settle(WidgetRequestOutcome::unsupported());
                    return;
                }
                handler(request, [respond](RequestResult result) { respond.settle(outcomeOf(result)); });
            });
        });
    });
}

// The same path as `engineRequest`, with its own handler: wallet calls do not fall back to
// `onRequest`.
void WidgetHost::engineWallet(SandboxEngine&, const WalletCall& call, WidgetRequestCompletion respond) {
    runValidation([call, respond](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), call, respond] {
            if (host->state().dead) return;
            host->onMain([host, call, respond] {
                auto handler = host->onWallet;
                // An application without wallet support still gives an answer.
                if (!handler) {
                    respond.settle(WidgetRequestOutcome::unsupported());
                    return;
                }
                handler(call, [respond](RequestResult result) { respond.settle(outcomeOf(result)); });
            });
        });
    });
}

// The text is only passed on to the application: unlike bridge calls and actions, it is not kept
// in the diagnostics.
void WidgetHost::engineCopyText(SandboxEngine&, const std::string& text) {
    runValidation([text](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), text] {
            if (host->state().dead) return;
            host->onMain([host, text] {
                if (host->onCopyText) host->onCopyText(text);
            });
        });
    });
}

}  // namespace bw
