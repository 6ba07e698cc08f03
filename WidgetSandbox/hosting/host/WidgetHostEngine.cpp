// The host's engine side: the engine's document reports (op batches, listener sets, default
// prevention, animations, frame requests, task bounds, load, statistics) on their way through the
// validator to the page, and the engine's death and restart. Reports arrive on the engine's thread
// ("widget.sandbox"), one at a time and in order; they travel `WidgetReportRoute` to the executor.
#include <charconv>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "platform/Clock.h"

namespace bw {

namespace {

std::string shortestNumber(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

// The queued step owns the host through `self`, so the host outlives it and `work` can take a
// plain reference.
void WidgetHost::runValidation(std::function<void(WidgetHost&)> work) {
    route_->validate([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// Ties the validator to the engine now held; its posts keep their order on the validator's thread.
void WidgetHost::wireEngine() {
    // The switch is posted, not called, so during a restart it runs after the reset that
    // `restartEngine` posted just before. The feature is read here, so the task never touches
    // `engine_`.
    validator_->thread()->async([validator = validator_, on = engine_->runtimeFeatures().count("binaryOps") > 0] {
        validator->useNativeModel(on);
    });
    engine_->setDelegate(shared_from_this());
    // The validator outlives an engine across restarts. The weak pointer lets a charge that
    // arrives late for a replaced engine fall away instead of keeping that engine alive.
    validator_->setCpuSink([engine = std::weak_ptr<SandboxEngine>(engine_)](double ms) {
        if (auto strong = engine.lock()) strong->chargeValidator(ms);
    });
    // The channel list is copied into the callback, so booting reads no host state. After a
    // restart the same channel objects are installed in the new engine's context.
    engine_->setAfterBoot([channels = sideChannels_](QuickJSContext& context) {
        for (const auto& channel : channels) channel->install(context);
    });
}

std::shared_ptr<SandboxEngine> WidgetHost::engine() const {
    // `restartEngine` swaps the pointer under this lock. The copy returned keeps its engine alive
    // even if a swap follows at once.
    std::lock_guard lock(engineLock_);
    return engine_;
}

void WidgetHost::validateAndDeliver(std::function<ValidatedBatch(WidgetValidator&)> process) {
    runValidation([process = std::move(process)](WidgetHost& self) {
        ValidatedBatch batch = process(*self.validator_);
        // Node count and stop reason are read in the same step as the batch, on the validator's
        // thread, so they describe the state right after it and not after a later batch.
        int64_t nodes = self.validator_->nodeCount();
        auto stopped = self.validator_->stopped();
        self.afterValidation([host = self.shared_from_this(), batch = std::move(batch), stopped, nodes]() mutable {
            host->deliverBatch(std::move(batch), stopped, nodes);
        });
    });
}

void WidgetHost::deliverBatch(ValidatedBatch batch, std::optional<std::string> stopped, int64_t nodes) {
    checkOnExecutor();
    // A stop outranks the batch that came with it: its ops are dropped and the node count keeps
    // its old value.
    if (stopped) {
        freezeWidget(*stopped);
        return;
    }
    switch (batch.kind) {
        case ValidatedBatch::Kind::json:
            ++opsSent_;
            // `batch.json` is already JSON text and goes in unquoted: `[]` would give
            // `{"type":"ops","ops":[]}`.
            deliverOutgoing({Outgoing::Kind::json, "{\"type\":\"ops\",\"ops\":" + batch.json + "}", {}});
            break;
        case ValidatedBatch::Kind::ops:
            ++opsSent_;
            deliverOutgoing({Outgoing::Kind::ops, {}, std::move(batch.ops)});
            break;
        case ValidatedBatch::Kind::empty:
            break;
    }
    state().nodes = nodes;
}

void WidgetHost::freezeWidget(const std::string& reason) {
    checkOnExecutor();
    // The first reason wins. A later death report also ends here, so the page is told once and the
    // stored reason is not overwritten.
    if (state().dead) return;
    state().dead = reason;
    publish();
    // The engine's thread may be blocked in a layout query; this answer releases it before
    // `queryTimeout` runs out.
    resolvePendingQuery("{\"error\":\"dead\"}", std::nullopt);
    JSONObject frozen;
    frozen.setValue(JSONValue::string("frozen"), "type");
    // The page gets the label the application can set, while the real reason goes to the
    // diagnostics and to the engine's stop.
    frozen.setValue(JSONValue::string(stoppedLabel()), "reason");
    frozen.setValue(JSONValue::boolean(true), "fatal");
    sendToRenderer(JSONValue::object(std::move(frozen)).jsonText());
    engine_->stop(reason);
}

void WidgetHost::engineTaskStarted(SandboxEngine&) {
    if (!link_->capabilities().task) return;
    // There is nothing to validate, but the marker takes the same path as the op batches so that
    // it keeps its place among them: begin, the task's ops, end.
    runValidation([](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this()] { host->deliverOutgoing({Outgoing::Kind::beginTask, {}, {}}); });
    });
}

void WidgetHost::engineTaskCompleted(SandboxEngine&) {
    if (!link_->capabilities().task) return;
    runValidation([](WidgetHost& self) {
        self.afterValidation([host = self.shared_from_this()] { host->deliverOutgoing({Outgoing::Kind::endTask, {}, {}}); });
    });
}

void WidgetHost::engineOps(SandboxEngine&, const std::string& ops) {
    bool typed = link_->typedOps();
    // `ops` is captured by value because the work runs after this call has returned, when the
    // engine's string may be gone.
    validateAndDeliver([ops, typed](WidgetValidator& validator) { return validator.processOpsForRenderer(ops, {}, typed); });
}

void WidgetHost::engineOpsWithCanvas(SandboxEngine&, const std::string& ops, const StagedCanvasBatches& canvas) {
    bool typed = link_->typedOps();
    validateAndDeliver(
        [ops, canvas, typed](WidgetValidator& validator) { return validator.processOpsForRenderer(ops, canvas, typed); });
}

void WidgetHost::engineBinaryOps(SandboxEngine&, const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) {
    bool typed = link_->typedOps();
    validateAndDeliver(
        [payload, canvas, typed](WidgetValidator& validator) { return validator.processBinary(payload, canvas, typed); });
}

void WidgetHost::engineListen(SandboxEngine&, const std::string& listen) {
    runValidation([listen](WidgetHost& self) {
        // The page receives the validator's answer, not the engine's text. It is spliced in
        // unquoted, so it has to be JSON.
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
        if (anims == "[]") return;
        self.afterValidation([host = self.shared_from_this(), anims] {
            // The clock is read when the message is sent, so time spent waiting for validation
            // does not make `now` stale. Seconds become milliseconds: 12.5 gives 12500.
            std::string now = shortestNumber(Clock::current().mediaTime() * 1000);
            host->sendToRenderer("{\"type\":\"anim\",\"now\":" + now + ",\"anims\":" + anims + "}");
        });
    });
}

void WidgetHost::engineRequestsFrame(SandboxEngine&) {
    // A frame request carries no content to check, so it skips `runValidation`. Whether it waits
    // behind reports still being validated depends on `asyncValidation`.
    afterReportsBefore([self = shared_from_this()] { self->sendToRenderer("{\"type\":\"requestFrame\"}"); });
}

void WidgetHost::engineLoaded(SandboxEngine&) {
    // Taken on the engine's thread at the moment of the report, so queueing behind validation does
    // not lengthen the recorded load time.
    double loadedMs = sinceCreation();
    runValidation([loadedMs](WidgetHost& self) {
        self.validator_->markLoaded();
        self.afterValidation([host = self.shared_from_this(), loadedMs] {
            host->state().loaded = true;
            host->state().loadedMs = loadedMs;
            host->publish();
            host->sendToRenderer("{\"type\":\"query\",\"qid\":-1,\"query\":{\"q\":\"viewport\"}}");
        });
    });
}

void WidgetHost::engineStats(SandboxEngine&, const SandboxStats& stats) {
    // Statistics bypass the validator and may overtake earlier op batches. `forThisEngine` is
    // called here, at report time, so the step is dropped if the engine is replaced before it
    // runs.
    executor_->async(forThisEngine([self = shared_from_this(), stats] { self->board_->setStats(stats); }));
}

void WidgetHost::engineDied(SandboxEngine& engine, const std::string& reason) {
    // The flag is read from the reporting engine now, since `engine_` may hold another one by the
    // time the step runs.
    afterReportsBefore([self = shared_from_this(), reason, withItsProcess = engine.endedWithItsProcess()] {
        self->engineEnded(reason, withItsProcess);
    });
}

// The widget dies of what its own engine did; an engine whose process ended under it (another
// widget's engine stuck in the same service, a crash) is replaced and the widget boots again.
void WidgetHost::engineEnded(const std::string& reason, bool withItsProcess) {
    checkOnExecutor();
    if (!withItsProcess || destroyed_ || state().dead) return freezeWidget(reason);
    // `refusal` only asks; the restart is counted by `spend` in `restartEngine`. With three
    // restarts in the last 60 seconds, the next loss freezes the widget with the refusal's text.
    if (auto refusal = restarts_.refusal(reason, Clock::current().mediaTime())) return freezeWidget(*refusal);
    restartEngine(reason);
}

// Everything the host keeps of the old engine goes: reports still on their way, the waiting
// query, the validator's mirror and the page's document. The widget then boots as it did first,
// with its HTML and the configuration it has now (data, theme, visibility, committed storage).
void WidgetHost::restartEngine(const std::string& reason) {
    const size_t spent = restarts_.spend(Clock::current().mediaTime());
    // This comes before the new engine is wired, so steps tied to the old engine are dropped while
    // the new engine's reports pass.
    route_->replaceEngine();
    resolvePendingQuery("{\"error\":\"dead\"}", std::nullopt);
    engine_->setDelegate(nullptr);
    state().loaded = false;
    state().nodes = 0;
    diag("engine-restart", reason + "; the widget was started again on a new engine (" +
                               std::to_string(spent) + " of " + std::to_string(maxEngineRestarts) +
                               ")");
    sendToRenderer("{\"type\":\"reset\"}");
    // The theme name is worked out here because `theme_` belongs to the executor, while the reset
    // runs on the validator's thread.
    validator_->thread()->async([validator = validator_, theme = themeName()] { validator->reset(theme); });
    validator_->setAssetResolver(options_.assetResolver);
    validator_->setPolicy(options_.policy);
    validator_->warmStylesheets(styleBlocks(html_));
    // The engine is built before the lock is taken, so callers of `engine()` on other threads wait
    // only for the swap.
    auto fresh = SandboxEngineRoute::make(resources_, options_.features, options_.engine);
    {
        std::lock_guard lock(engineLock_);
        engine_ = std::move(fresh);
    }
    wireEngine();
    // The new engine starts with the viewport the host last recorded, or zeros if none was.
    config_.innerWidth = viewport_.w;
    config_.innerHeight = viewport_.h;
    config_.devicePixelRatio = viewport_.dpr;
    engineStarted_ = false;
    // If the page is not open and an early start is not allowed, the engine stays unstarted and
    // `engineStarted_` stays false.
    if (link_->isOpen() || options_.startBeforeRendererReady) {
        engineStarted_ = true;
        engine_->start(html_, config_);
    }
}

}  // namespace bw
