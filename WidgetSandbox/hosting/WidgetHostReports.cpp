// The host as its engine's delegate: the report route, validated batches, diagnostics, publishing,
// and the SDK reports that reach the application.
#include <charconv>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/WidgetHost.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace bw {

namespace {

// Without a format argument to_chars gives the shortest text that reads back as the same double,
// with a dot whatever the locale, so the result can be pasted into JSON: 12500.0 becomes 12500 and
// 100000.0 becomes 1e+05, which JSON also accepts. The longest such text is far below 64
// characters.
std::string shortestNumber(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating zero, so the string is cut at the end pointer it returned.
    return std::string(buffer, result.ptr);
}

template <typename T>
void appendTrimmed(std::vector<T>& list, T entry, size_t maximum) {
    // A full list loses its older half in one go, so the shift of the remaining entries is paid
    // once per half list and not per append. With a maximum of 100, the 101st entry removes the
    // oldest 50 and leaves 51.
    if (list.size() >= maximum) list.erase(list.begin(), list.begin() + long(maximum / 2));
    list.push_back(std::move(entry));
}

}  // namespace

// Validation never runs on the executor: a slow or looping check would stall the main thread when
// the executor is the main one. Both hops are first in, first out, so reports keep their order.
// A report of an engine that was replaced meanwhile is dropped here and again on the executor.
void WidgetHost::runValidation(std::function<void(WidgetHost&)> work) {
    // The generation is read at the moment of the report and the host is held by a strong
    // reference until the work has run or been dropped.
    validator_->thread()->async(
        [self = shared_from_this(), work = std::move(work), generation = engineGeneration_.load()] {
            {
                // The lock covers just the look at the flag; the work runs without it, so a long
                // check does not hold up a thread that wants the same lock.
                std::lock_guard lock(self->validatorLock_);
                if (self->validatorReleased_) return;
            }
            if (generation != self->engineGeneration_.load()) return;
            // Keeps the report's own generation for afterValidation. Reading engineGeneration_
            // again there would give the new number if the engine was replaced during the work,
            // and a result of the old engine would pass as one of the new.
            self->validatingGeneration_ = generation;
            work(*self);
        });
}

// To be called from inside work given to runValidation, as it relies on validatingGeneration_
// being that of the running report. The step may then touch executor state such as state_.
void WidgetHost::afterValidation(std::function<void()> step) {
    executor_->paced([self = shared_from_this(), step = std::move(step), generation = validatingGeneration_] {
        if (generation == self->engineGeneration_.load()) step();
    });
}

// The counterpart of afterValidation for steps that skip the validator: it binds the generation
// current at this call, so wrap a step when the engine reports, not later when it is queued.
std::function<void()> WidgetHost::forThisEngine(std::function<void()> step) {
    return [self = shared_from_this(), step = std::move(step), generation = engineGeneration_.load()] {
        if (generation == self->engineGeneration_.load()) step();
    };
}

// Node count and stop reason are read on the validator's thread right after the batch and travel
// with it. Read later on the executor, they could already belong to a following batch.
void WidgetHost::validateAndDeliver(std::function<ValidatedBatch(WidgetValidator&)> process) {
    runValidation([process = std::move(process)](WidgetHost& self) {
        ValidatedBatch batch = process(*self.validator_);
        int64_t nodes = self.validator_->nodeCount();
        auto stopped = self.validator_->stopped();
        self.afterValidation([host = self.shared_from_this(), batch = std::move(batch), stopped, nodes]() mutable {
            host->deliverBatch(std::move(batch), stopped, nodes);
        });
    });
}

void WidgetHost::deliverBatch(ValidatedBatch batch, std::optional<std::string> stopped, int64_t nodes) {
    checkOnExecutor();
    // The stop reason is looked at before the batch, so output of the batch that stopped the
    // validator does not reach the renderer, and the node count keeps its previous value.
    if (stopped) {
        freezeWidget(*stopped);
        return;
    }
    switch (batch.kind) {
        case ValidatedBatch::Kind::json:
            ++opsSent_;
            // The ops are pasted in unquoted, so batch.json has to be complete JSON text, such as
            // an array.
            deliverOutgoing({Outgoing::Kind::json, "{\"type\":\"ops\",\"ops\":" + batch.json + "}", {}});
            break;
        case ValidatedBatch::Kind::ops:
            ++opsSent_;
            deliverOutgoing({Outgoing::Kind::ops, {}, std::move(batch.ops)});
            break;
        // An empty batch sends nothing and leaves opsSent_ alone, but its node count is still
        // taken over below.
        case ValidatedBatch::Kind::empty:
            break;
    }
    // Set without a publish of its own; the number goes out with the next publish.
    state_.nodes = nodes;
}

void WidgetHost::freezeWidget(const std::string& reason) {
    checkOnExecutor();
    // The first reason wins. Since dead is set before the engine is stopped, a death reported as a
    // result of that stop ends here instead of sending a second frozen message.
    if (state_.dead) return;
    state_.dead = reason;
    publish();
    // A query still waiting gets an error now, because the engine that would answer it is about to
    // stop.
    resolvePendingQuery("{\"error\":\"dead\"}", std::nullopt);
    // Built as a JSON object and not by joining strings, since the label is free text that may
    // need escaping. The renderer gets this label, while state_ and the engine get the full
    // reason.
    JSONObject frozen;
    frozen.setValue(JSONValue::string("frozen"), "type");
    frozen.setValue(JSONValue::string(stoppedLabel()), "reason");
    frozen.setValue(JSONValue::boolean(true), "fatal");
    sendToRenderer(JSONValue::object(std::move(frozen)).jsonText());
    engine_->stop(reason);
}

// rfind from position 0 can match just at the start, so this is a prefix test: "Uncaught
// TypeError" at level error counts, the same text at level warn does not.
bool WidgetHost::isUncaught(const std::string& level, const std::string& text) {
    return level == "error" && text.rfind("Uncaught ", 0) == 0;
}

void WidgetHost::log(const std::string& level, const std::string& text) {
    checkOnExecutor();
    if (destroyed_) return;
    // The list keeps the earliest lines and counts later ones, unlike the bridge and action lists,
    // which drop their oldest entries.
    if (state_.logs.size() < WidgetDiagnostics::maxLogs)
        state_.logs.push_back({level, text});
    else
        ++droppedLogs_;
    // Runs even when the list was full, so an error behind a flood of lines still sets lastError
    // and calls onError.
    if (isUncaught(level, text)) {
        state_.lastError = text;
        // Remembered for engineStats, which clears lastError once enough further tasks have run.
        tasksAtError_ = state_.stats.tasks;
        if (auto handler = onError) onMain([handler, text] { handler(text); });
    }
    // Publishing copies the whole list: lines that arrive together share one publish.
    if (logsPublishQueued_) return;
    // Set and cleared on the executor, so it needs no lock. It is cleared before the publish, and
    // a line logged after that queues a new one. The weak reference keeps a queued publish from
    // prolonging the host's life.
    logsPublishQueued_ = true;
    executor_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->logsPublishQueued_ = false;
        self->publish();
    });
}

void WidgetHost::diag(const std::string& code, const std::string& detail) {
    // Off the executor the same call is handed over to it and this one ends, so diags is changed
    // on one thread.
    if (!onExecutor([code, detail](WidgetHost& self) { self.diag(code, detail); })) return;
    auto& entry = state_.diags[code];
    // Details stop at their maximum while the count goes on, so count can be larger than the
    // number of details kept.
    if (entry.details.size() < WidgetDiagnostics::maxDetails) entry.details.push_back(detail);
    ++entry.count;
    publish();
}

// Takes a snapshot of state_ for two audiences: onChangeOnExecutor sees each publish at once,
// onChange on the main queue sees the latest one. Three publishes before the main queue gets its
// turn lead to one onChange with the third state.
void WidgetHost::publish() {
    checkOnExecutor();
    state_.droppedLogs = droppedLogs_.load();
    if (onChangeOnExecutor) onChangeOnExecutor(state_);
    bool wasScheduled;
    {
        std::lock_guard lock(publishLock_);
        // The snapshot is replaced even when a delivery is already scheduled; that delivery then
        // picks up the newer one.
        published_ = state_;
        wasScheduled = changeScheduled_;
        changeScheduled_ = true;
    }
    if (wasScheduled) return;
    MainQueue::shared()->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        WidgetDiagnostics copy;
        {
            // Clearing the flag and copying happen under one lock, so a concurrent publish is
            // either contained in this copy or schedules another delivery. None falls between.
            std::lock_guard lock(self->publishLock_);
            self->changeScheduled_ = false;
            copy = self->published_;
        }
        // Called after the lock is released, so a handler that leads to another publish does not
        // block on it.
        if (self->onChange) self->onChange(copy);
    });
}

// Nothing is validated here; the trip through the validator's thread keeps the mark in line with
// the ops. A task with two batches reaches the renderer as begin, ops, ops, end. Renderers that
// are not a TaskRenderer get no marks.
void WidgetHost::engineTaskStarted(SandboxEngine&) {
    if (!dynamic_cast<TaskRenderer*>(renderer_.get())) return;
    runValidation([](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this()] { host->deliverOutgoing({Outgoing::Kind::beginTask, {}, {}}); });
    });
}

void WidgetHost::engineTaskCompleted(SandboxEngine&) {
    if (!dynamic_cast<TaskRenderer*>(renderer_.get())) return;
    runValidation([](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this()] { host->deliverOutgoing({Outgoing::Kind::endTask, {}, {}}); });
    });
}

void WidgetHost::engineOps(SandboxEngine&, const std::string& ops) {
    // Read at the report and carried along, so the validator does not touch the host's field from
    // its own thread.
    bool typed = typedOps_;
    validateAndDeliver([ops, typed](WidgetValidator& validator) { return validator.processOpsForRenderer(ops, {}, typed); });
}

void WidgetHost::engineOpsWithCanvas(SandboxEngine&, const std::string& ops, const StagedCanvasBatches& canvas) {
    bool typed = typedOps_;
    validateAndDeliver(
        [ops, canvas, typed](WidgetValidator& validator) { return validator.processOpsForRenderer(ops, canvas, typed); });
}

void WidgetHost::engineBinaryOps(SandboxEngine&, const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) {
    bool typed = typedOps_;
    validateAndDeliver(
        [payload, canvas, typed](WidgetValidator& validator) { return validator.processBinary(payload, canvas, typed); });
}

void WidgetHost::engineListen(SandboxEngine&, const std::string& listen) {
    runValidation([listen](WidgetHost& self) {
        std::string types = self.validator_->validateListen(listen);
        self.afterValidation([host = self.shared_from_this(), types] {
            host->sendToRenderer("{\"type\":\"listen\",\"types\":" + types + "}");
        });
    });
}

void WidgetHost::enginePreventDefault(SandboxEngine&, const std::string& registration) {
    runValidation([registration](WidgetHost& self) {
        std::string keys = self.validator_->validatePreventDefault(registration);
        self.afterValidation([host = self.shared_from_this(), keys] {
            host->sendToRenderer("{\"type\":\"preventDefault\",\"keys\":" + keys + "}");
        });
    });
}

void WidgetHost::engineAnim(SandboxEngine&, const std::string& anim) {
    runValidation([anim](WidgetHost& self) {
        std::string anims = self.validator_->validateAnim(anim);
        // Nothing is left to animate after validation, so no message is sent.
        if (anims == "[]") return;
        self.afterValidation([host = self.shared_from_this(), anims] {
            // The time is taken on the executor as the message goes out, so waiting for validation
            // does not make it stale. mediaTime is in seconds and the message in milliseconds:
            // 12.5 becomes 12500.
            std::string now = shortestNumber(Clock::current().mediaTime() * 1000);
            host->sendToRenderer("{\"type\":\"anim\",\"now\":" + now + ",\"anims\":" + anims + "}");
        });
    });
}

// Without `asyncValidation` frame requests and death keep their place behind the reports before
// them, as they did when validation ran on the executor; with it they overtake validation.
void WidgetHost::afterReportsBefore(std::function<void()> step) {
    // Bound before either path, so the generation is that of the report and not of a later moment
    // in the queue.
    step = forThisEngine(std::move(step));
    if (!options_.asyncValidation) {
        // Goes to the thread directly and not through runValidation, so a death still gets through
        // after the validator was released.
        validator_->thread()->async([executor = executor_, step = std::move(step)] { executor->paced(step); });
        return;
    }
    executor_->paced(std::move(step));
}

void WidgetHost::engineRequestsFrame(SandboxEngine&) {
    afterReportsBefore([self = shared_from_this()] { self->sendToRenderer("{\"type\":\"requestFrame\"}"); });
}

// A widget logging in a loop would otherwise queue lines without end and copy the full list on
// every publish: once as many lines as the list keeps have been let in, the rest are only counted
// here on the engine's thread. Uncaught errors still pass, as they set `lastError`.
void WidgetHost::engineLog(SandboxEngine&, const std::string& level, const std::string& text) {
    // fetch_add returns the value before adding: with a maximum of 200, calls 0 to 199 go through
    // and the next is dropped unless it is an uncaught error.
    if (logIntake_.fetch_add(1) >= int64_t(WidgetDiagnostics::maxLogs) && !isUncaught(level, text)) {
        // Publishes the dropped count when it stood at 0, 1024, 2048 and so on before this line,
        // so a flood costs the executor one task in about a thousand lines.
        if (droppedLogs_.fetch_add(1) % 1024 == 0)
            executor_->async([weak = weak_from_this()] {
                if (auto self = weak.lock(); self && !self->destroyed_) self->publish();
            });
        return;
    }
    runValidation([level, text](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), level, text] { host->log(level, text); });
    });
}

void WidgetHost::engineDiag(SandboxEngine&, const std::string& code, const std::string& detail) {
    runValidation([code, detail](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), code, detail] { host->diag(code, detail); });
    });
}

void WidgetHost::engineLoaded(SandboxEngine&) {
    // Measured before the hops, so time spent waiting in the queues is not counted as loading.
    double loadedMs = sinceCreation();
    runValidation([loadedMs](WidgetHost& self) {
        // Runs in the validator's queue, so batches reported before loading are checked before the
        // mark is set and later ones after it.
        self.validator_->markLoaded();
        self.afterValidation([host = self.shared_from_this(), loadedMs] {
            host->state_.loaded = true;
            host->state_.loadedMs = loadedMs;
            host->publish();
            host->sendToRenderer("{\"type\":\"query\",\"qid\":-1,\"query\":{\"q\":\"viewport\"}}");
        });
    });
}

void WidgetHost::engineStats(SandboxEngine&, const SandboxStats& stats) {
    // Statistics skip the validator and may overtake reports made before them.
    executor_->async(forThisEngine([self = shared_from_this(), stats] {
        self->state_.stats = stats;
        // One further task is tolerated, as the count at the error comes from the last statistics
        // and may not include the failing task yet. An error logged at 5 tasks stays at 6 and is
        // cleared at 7.
        if (self->state_.lastError && self->tasksAtError_ + 1 < stats.tasks) self->state_.lastError.reset();
        self->publish();
    }));
}

void WidgetHost::engineDied(SandboxEngine& engine, const std::string& reason) {
    // Asked now, while the engine is at hand; when the step runs, the host may already hold
    // another one.
    afterReportsBefore([self = shared_from_this(), reason, withItsProcess = engine.endedWithItsProcess()] {
        self->engineEnded(reason, withItsProcess);
    });
}

// The widget dies of what its own engine did; an engine whose process ended under it (another
// widget's engine stuck in the same service, a crash) is replaced and the widget boots again.
void WidgetHost::engineEnded(const std::string& reason, bool withItsProcess) {
    checkOnExecutor();
    // A destroyed host gets no new engine, and for a widget already dead freezeWidget returns at
    // once.
    if (!withItsProcess || destroyed_ || state_.dead) return freezeWidget(reason);
    if (auto refusal = restartRefusal(reason)) return freezeWidget(*refusal);
    restartEngine(reason);
}

// Gives the text that becomes the cause of death, or nothing if a restart is allowed. The window
// slides: with a limit of 3 within 60 s and restarts at 0, 10 and 20 s, a death at 50 s is
// refused, while at 61 s the first has expired and a restart is allowed. Refusals are not
// recorded.
std::optional<std::string> WidgetHost::restartRefusal(const std::string& reason) {
    const double now = Clock::current().mediaTime();
    std::erase_if(engineRestarts_, [&](double at) { return now - at > engineRestartWindowSeconds; });
    if (engineRestarts_.size() >= maxEngineRestarts)
        return reason + " again after " + std::to_string(maxEngineRestarts) + " restarts within " +
               std::to_string(int(engineRestartWindowSeconds)) + " s; it was not started again";
    return std::nullopt;
}

// Everything the host keeps of the old engine goes: reports still on their way, the waiting
// query, the validator's mirror and the page's document. The widget then boots as it did first,
// with its HTML and the configuration it has now (data, theme, visibility, committed storage).
void WidgetHost::restartEngine(const std::string& reason) {
    // Recorded before the diagnostic below, which counts this restart too: the first reads "1 of"
    // the maximum.
    engineRestarts_.push_back(Clock::current().mediaTime());
    // Raised before anything else is torn down, so that from here on queued steps of the old
    // engine fail their check.
    ++engineGeneration_;
    resolvePendingQuery("{\"error\":\"dead\"}", std::nullopt);
    engine_->setDelegate(nullptr);
    // Reset before diag, whose publish then already shows the widget as not loaded and without
    // nodes.
    state_.loaded = false;
    state_.nodes = 0;
    diag("engine-restart", reason + "; the widget was started again on a new engine (" +
                               std::to_string(engineRestarts_.size()) + " of " + std::to_string(maxEngineRestarts) +
                               ")");
    sendToRenderer("{\"type\":\"reset\"}");
    // Queued behind work left from the old engine and ahead of reports from the new one, which is
    // not started until further down. The theme is read here, on the executor, and handed over by
    // value.
    validator_->thread()->async([validator = validator_, theme = themeName()] { validator->reset(theme); });
    validator_->setAssetResolver(options_.assetResolver);
    validator_->setPolicy(options_.policy);
    validator_->warmStylesheets(styleBlocks(html_));
    // Created before the lock is taken, so threads waiting for engineLock_ wait for the swap and
    // not for the construction.
    auto fresh = SandboxEngineRoute::make(resources_, options_.features, options_.engine);
    {
        std::lock_guard lock(engineLock_);
        engine_ = std::move(fresh);
    }
    wireEngine();
    // The boot uses the size the widget has now, which may differ from the one config_ was first
    // filled with.
    config_.innerWidth = viewport_.w;
    config_.innerHeight = viewport_.h;
    config_.devicePixelRatio = viewport_.dpr;
    engineStarted_ = false;
    // If the renderer is not ready and the option is off, the new engine stays unstarted and
    // engineStarted_ says so.
    if (rendererReady_ || options_.startBeforeRendererReady) {
        engineStarted_ = true;
        engine_->start(html_, config_);
    }
}

// SDK reports.

void WidgetHost::engineBridge(SandboxEngine&, const std::string& method, const std::string& argsJson) {
    runValidation([method, argsJson](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), method, argsJson] {
            // Freezing does not raise the generation, so a call that was on its way when the
            // widget died passes that check and has to be stopped here.
            if (host->state_.dead) return;
            appendTrimmed(host->state_.bridge, WidgetDiagnostics::BridgeCall{method, argsJson}, WidgetDiagnostics::maxBridge);
            host->publish();
            host->onMain([host, method, argsJson] {
                // The handler is looked up on the main queue at the time of the call, so one set
                // or removed in the meantime counts.
                if (host->onBridge) host->onBridge(method, argsJson);
            });
        });
    });
}

void WidgetHost::engineAction(SandboxEngine&, const WidgetAction& action) {
    runValidation([action](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), action] {
            if (host->state_.dead) return;
            // Recorded even when the application has set no onAction, so diagnostics show what the
            // widget asked for.
            appendTrimmed(host->state_.actions, action, WidgetDiagnostics::maxActions);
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
            if (host->state_.dead) return;
            // A widget that boots again finds what it committed.
            if (commit.local) host->config_.storage.local = *commit.local;
            // An area missing from the commit keeps its earlier content, while one that is present
            // but empty replaces it. This happens whether or not a handler is set.
            if (commit.session) host->config_.storage.session = *commit.session;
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
            // A repeated value causes no publish.
            if (host->state_.resizeAnchor == anchor) return;
            host->state_.resizeAnchor = anchor;
            host->publish();
        });
    });
}

void WidgetHost::engineWatchesPublicData(SandboxEngine&, bool watches) {
    runValidation([watches](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), watches] {
            // The application hears of changes, not of each report: after a true, another true is
            // silent and a false is passed on. The value is kept over a restart.
            if (host->state_.watchesPublicData == watches) return;
            host->state_.watchesPublicData = watches;
            host->publish();
            host->onMain([host, watches] {
                if (host->onWatchPublicData) host->onWatchPublicData(watches);
            });
        });
    });
}

namespace {
// Folds the two kinds of result a handler can give into the one type that settle takes. get_if
// yields null for the other alternative, which leads to the failure branch.
WidgetRequestOutcome outcomeOf(const WidgetHost::RequestResult& result) {
    if (const auto* answer = std::get_if<WidgetRequestAnswer>(&result)) return {*answer};
    return {std::get<WidgetRequestFailure>(result)};
}
}  // namespace

void WidgetHost::engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) {
    runValidation([request, respond](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), request, respond] {
            if (host->state_.dead) return;
            host->onMain([host, request, respond] {
                // A copy, so the function stays alive during the call even if the handler replaces
                // or clears onRequest.
                auto handler = host->onRequest;
                if (!handler) {
                    // Settled at once, so that the widget gets an answer when the application
                    // handles no requests.
                    respond.settle(WidgetRequestOutcome::unsupported());
                    return;
                }
                // The callback owns its own copy of respond and may be called later. The answer
                // goes straight to respond, without passing the validator or the generation check.
                handler(request, [respond](RequestResult result) { respond.settle(outcomeOf(result)); });
            });
        });
    });
}

void WidgetHost::engineWallet(SandboxEngine&, const WalletCall& call, WidgetRequestCompletion respond) {
    // Takes the same path as engineRequest with a handler of its own, so an application can offer
    // one and leave the other unsupported.
    runValidation([call, respond](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), call, respond] {
            if (host->state_.dead) return;
            host->onMain([host, call, respond] {
                auto handler = host->onWallet;
                if (!handler) {
                    respond.settle(WidgetRequestOutcome::unsupported());
                    return;
                }
                handler(call, [respond](RequestResult result) { respond.settle(outcomeOf(result)); });
            });
        });
    });
}

void WidgetHost::engineCopyText(SandboxEngine&, const std::string& text) {
    runValidation([text](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this(), text] {
            if (host->state_.dead) return;
            host->onMain([host, text] {
                // There is no completion to settle here; without a handler the text is dropped and
                // the widget is not told.
                if (host->onCopyText) host->onCopyText(text);
            });
        });
    });
}

}  // namespace bw
