// The facade's public operations, receivers and death.
#include "WidgetSandbox/engine/SandboxFacade.h"

#include <algorithm>
#include <array>

#include "WidgetSandbox/engine/SandboxEngine.h"
#include "WidgetSandbox/engine/SandboxRemoteClient.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

namespace {

// A level from the remote engine that is not in this list is logged as "log" by receiveRemoteLog.
constexpr std::array<std::string_view, 5> logLevels{"log", "info", "warn", "error", "debug"};

// Bounds a text by the characters graphemePrefix counts, whereas the size() checks in the
// receivers count bytes.
std::string cut(std::string_view text, size_t characters) { return graphemePrefix(text, characters); }

}  // namespace

// The config built here is what config() returns until start(html, config) replaces it;
// contentSafeArea and setData may write into it before that.
SandboxFacade::SandboxFacade(std::shared_ptr<SandboxRemoteChannel> channel, std::set<std::string> features,
                             QuickJSBackend backend)
    : channel_(std::move(channel)),
      runtimeFeatures_(std::move(features)),
      backend_(backend),
      config_(400, 300, 2, "light") {}

// The engine is held weakly, so the facade does not keep it alive. engine_ must be set before the
// channel is attached, because a callback arriving through the client is posted by way of engine_
// and would otherwise be dropped.
void SandboxFacade::attach(const std::shared_ptr<SandboxEngine>& engine) {
    engine_ = engine;
    client_ = std::make_shared<SandboxRemoteClient>(engine);
    channel_->attach(client_);
}

// Queues a step on the engine's thread and returns at once. The queued closure holds the engine
// strongly, so the engine and the facade reached through it stay valid until the step has run.
// Once the engine is gone the step is dropped.
void SandboxFacade::post(Step step) {
    auto engine = engine_.lock();
    if (!engine) return;
    engine->queue().async([engine, step = std::move(step)] { step(*engine->facade(), *engine); });
}

void SandboxFacade::toOwner(SandboxEngine& engine, const std::function<void(SandboxEngineDelegate&)>& f) {
    // Checked when the step runs, not when it was posted, so a callback queued before a death
    // cannot reach the owner after engineDied. With no delegate the callback is dropped; only a
    // death is kept for a later owner.
    if (dead_) return;
    if (auto owner = engine.delegate()) f(*owner);
}

// Public operations.

void SandboxFacade::prewarm() {
    // The atomic exchange lets only one call post a step, whichever threads call.
    if (prewarmRequested_.exchange(true)) return;
    post([](SandboxFacade& f, SandboxEngine&) {
        // A prewarm that reaches the thread after a start does nothing, so isPrewarmed() then
        // stays false.
        if (f.dead_ || f.started_) return;
        f.prewarmed_ = true;
        f.channel_->prewarm(f.runtimeFeatures_);
    });
}

bool SandboxFacade::isPrewarmed() {
    auto engine = engine_.lock();
    if (!engine) return false;
    try {
        // prewarmed_ belongs to the engine's thread, so the caller blocks while it is read there.
        // Capturing this is enough because the local engine pointer outlives the wait.
        return engine->queue().sync([this] { return prewarmed_; });
    } catch (const JSThread::Stopped&) {
        return false;
    }
}

SandboxConfig SandboxFacade::config() {
    std::lock_guard lock(sharedLock_);
    return config_;
}

void SandboxFacade::start(std::string html, SandboxConfig config) {
    post([html = std::move(html), config = std::move(config)](SandboxFacade& f, SandboxEngine&) mutable {
        // The html, visibility and config are stored even when the facade is already dead, so
        // config() still returns the last one given.
        f.html_ = std::move(html);
        f.visible_ = config.visible;
        {
            // The inner scope must end before config() is called below: it takes the same mutex,
            // which is not recursive, and would deadlock.
            std::lock_guard lock(f.sharedLock_);
            f.config_ = std::move(config);
        }
        if (f.dead_) return;
        f.started_ = true;
        f.channel_->start(f.html_, f.config());
    });
}

// Starts with the stored html and config. Before any start(html, config) that means an empty html
// and the constructor's config, with any safe area or data set in the meantime.
void SandboxFacade::start() {
    post([](SandboxFacade& f, SandboxEngine&) {
        if (f.dead_) return;
        f.started_ = true;
        f.channel_->start(f.html_, f.config());
    });
}

void SandboxFacade::event(std::string json) {
    post([json = std::move(json)](SandboxFacade& f, SandboxEngine&) {
        if (!f.dead_) f.channel_->event(json);
    });
}

void SandboxFacade::activationEvent(std::string json, int64_t gesture) {
    // The time is taken on the calling thread, in milliseconds, so a wait in the queue does not
    // make the tap look younger than it is.
    post([json = std::move(json), gesture, atMs = mediaTime() * 1000](SandboxFacade& f, SandboxEngine&) {
        if (f.dead_) return;
        // The tap is noted on this side before the remote engine hears of it, so the calls it
        // provokes can be checked against it.
        f.rememberTap(gesture, atMs);
        f.channel_->activationEvent(json, gesture);
    });
}

void SandboxFacade::rememberTap(int64_t gesture, double atMs) {
    // A tap made while hidden gives no grant, nor does one numbered at or below the last consumed
    // gesture: with grantConsumed_ at 5, gestures 4 and 5 are ignored and 6 is kept.
    if (!visible_ || gesture <= grantConsumed_) return;
    // Finds the first grant whose gesture is not lower, which is also where a new one goes to keep
    // the order. With grants 3, 7 and 9, gesture 8 is inserted before 9, while a second 7 returns
    // and keeps its first time, so repeating a gesture cannot renew it.
    auto at = std::lower_bound(grants_.begin(), grants_.end(), gesture,
                               [](const auto& grant, int64_t g) { return grant.first < g; });
    if (at != grants_.end() && at->first == gesture) return;
    grants_.insert(at, {gesture, atMs});
    // Drops the lowest gesture numbers, which need not be the earliest times. Each call inserts at
    // most one, so 33 grants lose one and 32 remain.
    if (grants_.size() > maxGrants) grants_.erase(grants_.begin(), grants_.end() - maxGrants);
}

void SandboxFacade::frame(double time) {
    post([time](SandboxFacade& f, SandboxEngine&) {
        if (!f.dead_) f.channel_->frame(time);
    });
}

void SandboxFacade::viewport(double innerWidth, double innerHeight, double dpr) {
    post([=](SandboxFacade& f, SandboxEngine&) {
        if (!f.dead_) f.channel_->viewport(innerWidth, innerHeight, dpr);
    });
}

void SandboxFacade::resize(std::string entriesJson) {
    post([json = std::move(entriesJson)](SandboxFacade& f, SandboxEngine&) {
        if (!f.dead_) f.channel_->resize(json);
    });
}

void SandboxFacade::theme(std::string theme, StringMap params) {
    post([theme = std::move(theme), params = std::move(params)](SandboxFacade& f, SandboxEngine&) {
        if (!f.dead_) f.channel_->theme(theme, params);
    });
}

void SandboxFacade::contentSafeArea(WidgetContentSafeArea area) {
    post([area](SandboxFacade& f, SandboxEngine&) {
        if (f.dead_) return;
        // Until the start the area is also written into config_, so config() and a start() without
        // arguments carry it; start(html, config) replaces it with its own. The lock covers only
        // the write and is released before the channel is called.
        if (!f.started_) {
            std::lock_guard lock(f.sharedLock_);
            f.config_.contentSafeArea = area;
        }
        f.channel_->contentSafeArea(area);
    });
}

void SandboxFacade::setData(WidgetData data) {
    post([data = std::move(data)](SandboxFacade& f, SandboxEngine&) {
        if (f.dead_) return;
        // Same rule as for the safe area: data set before the start becomes part of the stored
        // config. It is copied because the channel still needs it below.
        if (!f.started_) {
            std::lock_guard lock(f.sharedLock_);
            f.config_.data = data;
        }
        f.channel_->setData(data);
    });
}

void SandboxFacade::setVisible(bool visible) {
    post([visible, nowMs = mediaTime() * 1000](SandboxFacade& f, SandboxEngine&) {
        // Only a real change goes further. visible_ begins as true, so a first setVisible(true)
        // does nothing, and the request gate hears of a show only when the widget goes from hidden
        // to visible.
        if (f.dead_ || f.visible_ == visible) return;
        f.visible_ = visible;
        if (visible) f.requests_.show(nowMs);
        f.channel_->setVisible(visible);
    });
}

void SandboxFacade::pressBegan() {
    // As with taps, the press and its release are stamped on the calling thread, so the haptic
    // gate sees when they happened and not when the queue reached them.
    post([atMs = mediaTime() * 1000](SandboxFacade& f, SandboxEngine&) {
        if (f.dead_) return;
        f.haptics_.press(atMs);
        f.channel_->pressBegan();
    });
}

void SandboxFacade::pressEnded() {
    post([atMs = mediaTime() * 1000](SandboxFacade& f, SandboxEngine&) {
        if (f.dead_) return;
        f.haptics_.release(atMs);
        f.channel_->pressEnded();
    });
}

// A stop by the host takes the same path as a remote death, so the owner gets engineDied with this
// reason, unless the facade was already dead.
void SandboxFacade::stop(std::string reason) {
    post([reason = std::move(reason)](SandboxFacade& f, SandboxEngine& engine) {
        f.dieOnThread(engine, reason, true);
    });
}

void SandboxFacade::morph(std::string html, std::function<void(bool)> completion) {
    post([html = std::move(html), completion = std::move(completion)](SandboxFacade& f, SandboxEngine& engine) {
        // The feature must be present both in the set fixed at creation and in the config of the
        // current start. Otherwise, or when not started or dead, the completion gets false on the
        // engine's thread and nothing is sent.
        auto features = f.config().features;
        if (f.dead_ || !f.started_ || !f.runtimeFeatures_.contains("morphUpdates") ||
            !features.contains("morphUpdates")) {
            completion(false);
            return;
        }
        // A weak reference, so an answer still pending in the channel does not keep the engine
        // alive.
        std::weak_ptr<SandboxEngine> weak = engine.shared_from_this();
        f.channel_->morph(html, [weak, completion](bool answer) {
            auto owner = weak.lock();
            // With the engine gone there is no thread to return to, so the completion runs on the
            // thread that brought the answer.
            if (!owner) return completion(false);
            // Death is checked again after the hop: if the remote engine answers true but the
            // facade dies before this runs, the caller gets false.
            owner->queue().async([owner, completion, answer] { completion(answer && !owner->facade()->dead_); });
        });
    });
}

// Follows the same route as morph, but without a feature check. The completion gets no value when
// the facade is not started, is dead or has lost its engine, or when the remote engine gave none.
void SandboxFacade::evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) {
    post([source = std::move(source), completion = std::move(completion)](SandboxFacade& f, SandboxEngine& engine) {
        if (f.dead_ || !f.started_) {
            completion(std::nullopt);
            return;
        }
        std::weak_ptr<SandboxEngine> weak = engine.shared_from_this();
        f.channel_->evaluateTrusted(source, [weak, completion](std::optional<std::string> answer) {
            auto owner = weak.lock();
            if (!owner) return completion(std::nullopt);
            owner->queue().async([owner, completion, answer = std::move(answer)] {
                if (owner->facade()->dead_ || !answer) return completion(std::nullopt);
                // A result that is too long is shortened, not refused.
                completion(cut(*answer, maxTrustedResultCharacters));
            });
        });
    });
}

void SandboxFacade::collectGarbage() {
    post([](SandboxFacade& f, SandboxEngine&) {
        if (!f.dead_) f.channel_->collectGarbage();
    });
}

void SandboxFacade::delegateSet() {
    post([](SandboxFacade& f, SandboxEngine& engine) {
        std::optional<std::string> reason;
        {
            std::lock_guard lock(f.sharedLock_);
            // Swapping the reason out under the lock means it is delivered at most once: a second
            // delegateSet finds none. The lock is released before the owner is called, so the
            // owner may call config() from its callback.
            reason.swap(f.pendingDeath_);
        }
        if (!reason) return;
        if (auto owner = engine.delegate()) owner->engineDied(engine, *reason);
    });
}

// Receivers.

void SandboxFacade::reportProtocolViolation(std::string detail) {
    post([detail = std::move(detail)](SandboxFacade& f, SandboxEngine& engine) {
        // After maxReports reports further violations are dropped silently; the violation itself
        // does not end the engine.
        if (f.dead_ || f.rejectedBridgeReported_ >= maxReports) return;
        ++f.rejectedBridgeReported_;
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineDiag(engine, "protocol-violation", detail); });
    });
}

void SandboxFacade::receiveRemoteTaskStarted() {
    post([](SandboxFacade& f, SandboxEngine& engine) {
        if (f.dead_) return;
        // Remembered so that dieOnThread can close a task the remote engine never completes.
        f.remoteTaskOpen_ = true;
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineTaskStarted(engine); });
    });
}

void SandboxFacade::receiveRemoteTaskCompleted() {
    post([](SandboxFacade& f, SandboxEngine& engine) {
        // A completion without an open task is ignored, which covers both a stray one and one that
        // arrives after dieOnThread has already closed the task.
        if (!f.remoteTaskOpen_) return;
        f.remoteTaskOpen_ = false;
        if (auto owner = engine.delegate()) owner->engineTaskCompleted(engine);
    });
}

void SandboxFacade::receiveRemoteOps(const std::string& ops, const StagedCanvasBatches& canvas) {
    // An oversized batch is dropped whole, before it is copied into the queue; exactly 33,554,432
    // bytes still passes.
    if (ops.size() > maxOpsBytes) return reportProtocolViolation("an ops batch over 32 MB");
    post([ops, canvas](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineOpsWithCanvas(engine, ops, canvas); });
    });
}

void SandboxFacade::receiveRemoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) {
    post([payload, canvas](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineBinaryOps(engine, payload, canvas); });
    });
}

LayoutQueryAnswer SandboxFacade::answerRemoteQuery(const std::string& query) {
    // The caller waits for an answer, so an oversized query gets an error answer instead of a
    // protocol report.
    if (query.size() > maxTextBytes) return {R"({"error":"invalid query"})", std::nullopt};
    auto engine = engine_.lock();
    const LayoutQueryAnswer dead{std::string(deadQueryAnswer), std::nullopt};
    if (!engine) return dead;
    // Capturing by reference is sound only because sync() waits for this to finish. The death
    // check and the delegate lookup are inside so that they happen on the engine's thread.
    auto answer = [this, &engine, &dead, &query]() -> LayoutQueryAnswer {
        auto owner = dead_ ? nullptr : engine->delegate();
        return owner ? owner->engineQuery(*engine, query) : dead;
    };
    try {
        // The wait has no limit of its own: the owner bounds its answer. A thread that has ended
        // answers dead instead of leaving the caller waiting.
        return engine->queue().sync(answer);
    } catch (const JSThread::Stopped&) {
        return dead;
    }
}

void SandboxFacade::receiveRemoteListen(const std::string& text) {
    // This receiver and the two after it drop a text over the limit whole and report it; a text of
    // exactly 1,048,576 bytes passes.
    if (text.size() > maxTextBytes) return reportProtocolViolation("listen over 1 MB");
    post([text](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineListen(engine, text); });
    });
}

void SandboxFacade::receiveRemotePreventDefault(const std::string& text) {
    if (text.size() > maxTextBytes) return reportProtocolViolation("preventDefault over 1 MB");
    post([text](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.enginePreventDefault(engine, text); });
    });
}

void SandboxFacade::receiveRemoteAnim(const std::string& text) {
    if (text.size() > maxTextBytes) return reportProtocolViolation("anim over 1 MB");
    post([text](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineAnim(engine, text); });
    });
}

void SandboxFacade::receiveRemoteRequestsFrame() {
    post([](SandboxFacade& f, SandboxEngine& engine) {
        // A frame request that arrives while hidden is dropped, not kept for the next show.
        if (!f.visible_) return;
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineRequestsFrame(engine); });
    });
}

void SandboxFacade::receiveRemoteLog(const std::string& level, const std::string& text) {
    // For example, "warn" is kept while "fatal" becomes "log". The text is cut before the hop, so
    // the queue holds only the bounded copy.
    bool known = std::find(logLevels.begin(), logLevels.end(), level) != logLevels.end();
    post([level = known ? level : std::string("log"), text = cut(text, maxLogCharacters)](SandboxFacade& f,
                                                                                         SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineLog(engine, level, text); });
    });
}

void SandboxFacade::receiveRemoteDiag(const std::string& kind, const std::string& detail) {
    post([kind = cut(kind, maxDiagCodeCharacters), detail = cut(detail, maxLogCharacters)](SandboxFacade& f,
                                                                                           SandboxEngine& engine) {
        // This count is separate from the protocol violations found here, so a flood of remote
        // diagnostics does not use up their allowance.
        if (f.dead_ || f.remoteDiagnostics_ >= maxRemoteDiagnostics) return;
        ++f.remoteDiagnostics_;
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineDiag(engine, kind, detail); });
    });
}

void SandboxFacade::receiveRemoteBridge(const std::string& method, const std::string& argsJson) {
    post([method, argsJson](SandboxFacade& f, SandboxEngine& engine) { f.routeRemoteBridge(engine, method, argsJson); });
}

void SandboxFacade::receiveRemoteCopyText(const std::string& text) {
    post([text](SandboxFacade& f, SandboxEngine& engine) { f.routeRemoteCopyText(engine, text); });
}

void SandboxFacade::receiveRemoteRequest(int64_t id, std::optional<ClientRequest> request) {
    // An empty request is passed on with its id too, so routeRemoteRequest sees it and decides.
    post([id, request = std::move(request)](SandboxFacade& f, SandboxEngine& engine) {
        f.routeRemoteRequest(engine, id, request);
    });
}

void SandboxFacade::receiveRemoteStorage(const std::string& commitJson) {
    post([commitJson](SandboxFacade& f, SandboxEngine& engine) { f.routeRemoteStorage(engine, commitJson); });
}

void SandboxFacade::receiveRemoteResizeAnchor(const std::string& anchor) {
    auto parsed = resizeAnchorFromRaw(anchor);
    // An anchor that does not parse never reaches the owner; the report quotes at most 16
    // characters of it.
    if (!parsed) return reportProtocolViolation("resize anchor " + cut(anchor, 16));
    post([value = *parsed](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineResizeAnchor(engine, value); });
    });
}

void SandboxFacade::receiveRemoteWatchesPublicData(bool watches) {
    post([watches](SandboxFacade& f, SandboxEngine& engine) {
        // In a preview the owner hears neither the start nor the end of a watch.
        if (f.config().context.preview) return;
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineWatchesPublicData(engine, watches); });
    });
}

void SandboxFacade::receiveRemoteLoaded() {
    post([](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineLoaded(engine); });
    });
}

void SandboxFacade::receiveRemoteStats(const SandboxStats& stats) {
    post([stats](SandboxFacade& f, SandboxEngine& engine) {
        f.toOwner(engine, [&](SandboxEngineDelegate& d) { d.engineStats(engine, stats); });
    });
}

void SandboxFacade::remoteDie(std::string reason, bool sendStop) {
    post([reason = std::move(reason), sendStop](SandboxFacade& f, SandboxEngine& engine) {
        f.dieOnThread(engine, reason, sendStop);
    });
}

void SandboxFacade::dieOnThread(SandboxEngine& engine, std::string reason, bool sendStop) {
    // The first death wins, and later ones change neither the reason nor the channel. The flag is
    // set before the owner is called, so steps queued behind this one already find the facade
    // dead.
    if (dead_.exchange(true)) return;
    reason = cut(reason, maxLogCharacters);
    if (auto owner = engine.delegate()) {
        owner->engineDied(engine, reason);
        // The owner hears of the death first and then of the task's end, so a task reported as
        // started is also reported as completed. The flag is cleared before the call.
        if (remoteTaskOpen_) {
            remoteTaskOpen_ = false;
            owner->engineTaskCompleted(engine);
        }
    } else {
        // Without an owner the reason is kept, under the lock, until delegateSet hands it over.
        std::lock_guard lock(sharedLock_);
        pendingDeath_ = reason;
    }
    // The stop must go out before the channel is closed; without sendStop the channel is just
    // closed.
    if (sendStop) channel_->stop(reason);
    channel_->close();
}

}  // namespace bw
