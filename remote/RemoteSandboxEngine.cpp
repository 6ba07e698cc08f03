// The remote engine's public operations, receivers and death.

#include <algorithm>
#include <array>

#include "remote/RemoteSandboxEngine.h"
#include "remote/SandboxRemoteClient.h"
#include "remote/SandboxRemoteCoding.h"
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

namespace {

// Carries an engine's public operations to a channel and the channel's callbacks back to the
// owner, with both directions meeting on one engine thread. Operations and receivers put their
// arguments into a step that `post` runs there, where `dead_`, `started_` and `visible_` decide
// whether it goes on. Ordinary reports reach the owner through `toOwner`, which falls silent after
// death. A stop, a far death report and a lost link all end in `dieOnThread`, which acts once;
// without an owner the reason waits in `pendingDeath_` for `setDelegate`. Bridge calls, copies,
// storage commits and requests go on to the `routeRemote` methods.
constexpr std::array<std::string_view, 5> logLevels{"log", "info", "warn", "error", "debug"};

std::string cut(std::string_view text, size_t characters) { return graphemePrefix(text, characters); }

SandboxConfig placeholderConfig() { return SandboxConfig(400, 300, 2, "light"); }

// The engine thread's timers follow the process clock, so tests that install a manual clock drive
// them; the system clock needs no polling.
const Clock* threadClock() {
    const Clock& current = Clock::current();
    return &current == &Clock::system() ? nullptr : &current;
}

}  // namespace

// `config_` holds a placeholder until `start` brings the real one. `budget_` is built from it, so
// `config_` must stay declared before `budget_` in the class: members are initialized in
// declaration order, whatever the order here.
RemoteSandboxEngine::RemoteSandboxEngine(Passkey, std::shared_ptr<SandboxRemoteChannel> channel,
                                         std::set<std::string> features, QuickJSBackend backend)
    : channel_(std::move(channel)),
      runtimeFeatures_(std::move(features)),
      backend_(backend),
      queue_(std::make_unique<JSThread>("widget.sandbox", QualityOfService::userInitiated, threadClock(),
                                        JSThread::stackSize)),
      config_(placeholderConfig()),
      budget_(config_) {}

std::shared_ptr<RemoteSandboxEngine> RemoteSandboxEngine::create(std::shared_ptr<SandboxRemoteChannel> channel,
                                                                 std::set<std::string> features,
                                                                 QuickJSBackend backend) {
    auto engine = std::make_shared<RemoteSandboxEngine>(Passkey{}, std::move(channel), std::move(features), backend);
    // The client is made from a shared pointer to the engine, which doesn't exist until the
    // constructor has returned, so it can't be made there. It is attached last, once `client_` is
    // set.
    engine->client_ = std::make_shared<SandboxRemoteClient>(engine);
    engine->channel_->attach(engine->client_);
    return engine;
}

SandboxEngineFactory RemoteSandboxEngine::factory(SandboxRemoteChannelFactory channels) {
    return [channels = std::move(channels)](const std::set<std::string>& features,
                                            QuickJSBackend backend) -> std::shared_ptr<SandboxEngine> {
        auto channel = channels(features, backend);
        if (!channel) return nullptr;
        return create(std::move(channel), features, backend);
    };
}

// A step queued by `post` holds a shared reference, so the destructor can't run while one is
// waiting. Only weakly held work, such as a validator charge, can still be queued here.
RemoteSandboxEngine::~RemoteSandboxEngine() {
    statsPacer_.cancel();
    queue_->stop();
}

std::shared_ptr<SandboxEngineDelegate> RemoteSandboxEngine::delegate() const {
    std::lock_guard lock(sharedLock_);
    return delegate_.lock();
}

// Stores the owner first and looks for a kept death second, on the engine's thread. If
// `dieOnThread` looks for an owner before the store, it leaves the reason for this step; if it
// looks after, it finds the owner itself. Either way the death isn't told twice.
void RemoteSandboxEngine::setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) {
    {
        std::lock_guard lock(sharedLock_);
        delegate_ = delegate;
    }
    if (!delegate) return;
    post([](RemoteSandboxEngine& f) {
        std::optional<std::string> reason;
        {
            std::lock_guard lock(f.sharedLock_);
            // The swap empties `pendingDeath_`, so a reason is handed out once. The lock is
            // released before the owner is called, because `config()` and `delegate()` take the
            // same non-recursive mutex and would deadlock if the owner called them.
            reason.swap(f.pendingDeath_);
        }
        if (!reason) return;
        if (auto owner = f.delegate()) owner->engineDied(f, *reason);
    });
}

// The captured shared pointer keeps the engine alive until the step has run. It needs an engine
// already owned by a shared pointer, so `post` can't be used in the constructor or destructor.
void RemoteSandboxEngine::post(Step step) {
    queue_->async([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void RemoteSandboxEngine::toOwner(const std::function<void(SandboxEngineDelegate&)>& f) {
    checkThread();
    // `dead_` is already set when `dieOnThread` calls the owner, so those last callbacks go
    // through `delegate()` directly and not through here.
    if (dead_) return;
    if (auto owner = delegate()) f(*owner);
}

// Public operations.

void RemoteSandboxEngine::prewarm() {
    if (prewarmRequested_.exchange(true)) return;
    post([](RemoteSandboxEngine& f) {
        if (f.dead_ || f.started_) return;
        f.prewarmed_ = true;
        f.channel_->prewarm();
    });
}

// Tells whether the prewarm request was handed to the channel, not whether the far side has
// finished it. Waits for the engine's thread; a stopped one counts as not prewarmed.
bool RemoteSandboxEngine::isPrewarmed() {
    try {
        return queue_->sync([this] { return prewarmed_; });
    } catch (const JSThread::Stopped&) {
        return false;
    }
}

SandboxConfig RemoteSandboxEngine::config() const {
    std::lock_guard lock(sharedLock_);
    return config_;
}

std::string RemoteSandboxEngine::wellFormedHTML(std::string html, std::string_view what) {
    checkThread();
    if (isValidUTF8(html)) return html;
    toOwner([&](SandboxEngineDelegate& d) {
        d.engineDiag(*this, "invalid-utf8",
                     std::string("the widget's ") + std::string(what) +
                         " is not well-formed UTF-8; its ill-formed bytes were replaced with U+FFFD");
    });
    return repairedUTF8(html);
}

void RemoteSandboxEngine::start(std::string html, SandboxConfig config) {
    post([html = std::move(html), config = std::move(config)](RemoteSandboxEngine& f) mutable {
        f.html_ = f.wellFormedHTML(std::move(html), "HTML");
        // Read before the move below empties `config`. The lock's scope must end before
        // `f.config()` is called, since that takes the same mutex.
        f.visible_ = config.visible;
        {
            std::lock_guard lock(f.sharedLock_);
            f.config_ = std::move(config);
        }
        if (f.dead_) return;
        f.started_ = true;
        f.channel_->start(f.html_, f.config());
    });
}

void RemoteSandboxEngine::start() {
    post([](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        f.started_ = true;
        f.channel_->start(f.html_, f.config());
    });
}

void RemoteSandboxEngine::event(std::string json) {
    post([json = std::move(json)](RemoteSandboxEngine& f) {
        if (!f.dead_) f.channel_->event(json);
    });
}

void RemoteSandboxEngine::activationEvent(std::string json, int64_t gesture) {
    // The tap's time is taken on the calling thread, so time spent waiting in the queue counts
    // against the grant's 2000 ms.
    post([json = std::move(json), gesture, atMs = mediaTime() * 1000](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        f.rememberTap(gesture, atMs);
        f.channel_->activationEvent(json, gesture);
    });
}

// Keeps `grants_` sorted by gesture and without duplicates. A tap is ignored while the widget is
// hidden, and so is a gesture at or below the last one spent: after 7 is consumed, a late 6 or 7
// grants nothing.
void RemoteSandboxEngine::rememberTap(int64_t gesture, double atMs) {
    checkThread();
    if (!visible_ || gesture <= grantConsumed_) return;
    auto at = std::lower_bound(grants_.begin(), grants_.end(), gesture,
                               [](const auto& grant, int64_t g) { return grant.first < g; });
    if (at != grants_.end() && at->first == gesture) return;
    grants_.insert(at, {gesture, atMs});
    // Drops the lowest gestures beyond `maxGrants`: with 33 entries, one is erased from the front
    // and 32 stay.
    if (grants_.size() > maxGrants) grants_.erase(grants_.begin(), grants_.end() - maxGrants);
}

void RemoteSandboxEngine::frame(double time) {
    post([time](RemoteSandboxEngine& f) {
        if (!f.dead_) f.channel_->frame(time);
    });
}

void RemoteSandboxEngine::viewport(double innerWidth, double innerHeight, double dpr) {
    post([=](RemoteSandboxEngine& f) {
        if (!f.dead_) f.channel_->viewport(innerWidth, innerHeight, dpr);
    });
}

void RemoteSandboxEngine::resize(std::string entriesJson) {
    post([json = std::move(entriesJson)](RemoteSandboxEngine& f) {
        if (!f.dead_) f.channel_->resize(json);
    });
}

void RemoteSandboxEngine::theme(std::string theme, StringMap params) {
    post([theme = std::move(theme), params = std::move(params)](RemoteSandboxEngine& f) {
        if (!f.dead_) f.channel_->theme(theme, params);
    });
}

void RemoteSandboxEngine::contentSafeArea(WidgetContentSafeArea area) {
    post([area](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        // Until the engine has started, the value also goes into `config_`, so that a following
        // `start()` without arguments sends it along; `setData` does the same.
        if (!f.started_) {
            std::lock_guard lock(f.sharedLock_);
            f.config_.contentSafeArea = area;
        }
        f.channel_->contentSafeArea(area);
    });
}

void RemoteSandboxEngine::setData(WidgetData data) {
    post([data = std::move(data)](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        if (!f.started_) {
            std::lock_guard lock(f.sharedLock_);
            f.config_.data = data;
        }
        f.channel_->setData(data);
    });
}

void RemoteSandboxEngine::setVisible(bool visible) {
    post([visible, nowMs = mediaTime() * 1000](RemoteSandboxEngine& f) {
        // A repeated value stops here, so neither the request gate nor the channel sees it. On a
        // real change `visible_` is set before the channel is told, and the tap, haptic and
        // request checks read it from then on.
        if (f.dead_ || f.visible_ == visible) return;
        f.visible_ = visible;
        if (visible) f.requests_.show(nowMs);
        f.channel_->setVisible(visible);
    });
}

void RemoteSandboxEngine::pressBegan() {
    post([atMs = mediaTime() * 1000](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        f.haptics_.press(atMs);
        f.channel_->pressBegan();
    });
}

void RemoteSandboxEngine::pressEnded() {
    post([atMs = mediaTime() * 1000](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        f.haptics_.release(atMs);
        f.channel_->pressEnded();
    });
}

void RemoteSandboxEngine::stop(std::string reason) {
    post([reason = std::move(reason)](RemoteSandboxEngine& f) {
        f.dieOnThread(reason, true);
    });
}

// Needs the feature both in this engine's runtime set and in the widget's config; otherwise
// `completion` gets false and the channel isn't asked.
void RemoteSandboxEngine::morph(std::string html, std::function<void(bool)> completion) {
    post([html = std::move(html), completion = std::move(completion)](RemoteSandboxEngine& f) {
        auto features = f.config().features;
        if (f.dead_ || !f.started_ || !f.runtimeFeatures_.contains("morphUpdates") ||
            !features.contains("morphUpdates")) {
            completion(false);
            return;
        }
        std::weak_ptr<RemoteSandboxEngine> weak = f.shared_from_this();
        f.channel_->morph(f.wellFormedHTML(html, "morphed HTML"), [weak, completion](bool answer) {
            // The weak reference keeps an unanswered morph from holding the engine. The answer
            // hops back to the engine's thread, where a death in the meantime turns true into
            // false; if the engine is gone, `completion` gets false on whichever thread the
            // channel answers.
            auto owner = weak.lock();
            if (!owner) return completion(false);
            owner->queue_->async([owner, completion, answer] { completion(answer && !owner->dead_); });
        });
    });
}

void RemoteSandboxEngine::evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) {
    post([source = std::move(source), completion = std::move(completion)](RemoteSandboxEngine& f) {
        if (f.dead_ || !f.started_) {
            completion(std::nullopt);
            return;
        }
        std::weak_ptr<RemoteSandboxEngine> weak = f.shared_from_this();
        f.channel_->evaluateTrusted(source, [weak, completion](std::optional<std::string> answer) {
            auto owner = weak.lock();
            if (!owner) return completion(std::nullopt);
            owner->queue_->async([owner, completion, answer = std::move(answer)] {
                if (owner->dead_ || !answer) return completion(std::nullopt);
                completion(cut(*answer, maxTrustedResultCharacters));
            });
        });
    });
}

void RemoteSandboxEngine::chargeValidator(double ms) {
    // Written as a negation so that NaN is dropped along with zero and negative values.
    if (!(ms > 0)) return;
    // Holds the engine weakly, unlike `post`, so a waiting charge doesn't keep a dropped engine
    // alive.
    queue_->async([weak = weak_from_this(), ms] {
        if (auto engine = weak.lock()) engine->chargeValidatorOnThread(ms);
    });
}

void RemoteSandboxEngine::chargeValidatorOnThread(double ms) {
    checkThread();
    if (dead_) return;
    chargeValidatorTime(budget_, stats_, ms, mediaTime() * 1000);
    postStats(false);
}

// Hands the pacer two callbacks: one reports a copy of `stats_` to the owner, the other comes back
// here with `force` set. The second holds the engine weakly, so a report still pending doesn't
// prolong its life.
void RemoteSandboxEngine::postStats(bool force) {
    checkThread();
    statsPacer_.post(
        force, mediaTime(), *queue_,
        [&] {
            SandboxStats copy = stats_;
            toOwner([&](SandboxEngineDelegate& d) { d.engineStats(*this, copy); });
        },
        [weak = weak_from_this()] {
            if (auto engine = weak.lock()) engine->postStats(true);
        });
}

void RemoteSandboxEngine::collectGarbage() {
    post([](RemoteSandboxEngine& f) {
        if (!f.dead_) f.channel_->collectGarbage();
    });
}

// Receivers.

void RemoteSandboxEngine::reportProtocolViolation(std::string detail) {
    post([detail = std::move(detail)](RemoteSandboxEngine& f) {
        if (f.dead_ || f.rejectedBridgeReported_ >= maxReports) return;
        ++f.rejectedBridgeReported_;
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineDiag(f, "protocol-violation", detail); });
    });
}

void RemoteSandboxEngine::receiveTaskStarted() {
    post([](RemoteSandboxEngine& f) {
        if (f.dead_) return;
        f.remoteTaskOpen_ = true;
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineTaskStarted(f); });
    });
}

// The flag makes a completion without an open task, or a second one, do nothing. The owner is
// called through `delegate()` because `toOwner` is silent after death, and a task that was open
// when the engine died without an owner can still be closed this way.
void RemoteSandboxEngine::receiveTaskCompleted() {
    post([](RemoteSandboxEngine& f) {
        if (!f.remoteTaskOpen_) return;
        f.remoteTaskOpen_ = false;
        if (auto owner = f.delegate()) owner->engineTaskCompleted(f);
    });
}

void RemoteSandboxEngine::receiveOps(const std::string& ops, const StagedCanvasBatches& canvas) {
    if (ops.size() > maxOpsBytes) return reportProtocolViolation("an ops batch over 32 MB");
    post([ops, canvas](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineOpsWithCanvas(f, ops, canvas); });
    });
}

void RemoteSandboxEngine::receiveBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) {
    post([payload, canvas](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineBinaryOps(f, payload, canvas); });
    });
}

LayoutQueryAnswer RemoteSandboxEngine::receiveQuery(const std::string& query) {
    if (query.size() > maxTextBytes) return {R"({"error":"invalid query"})", std::nullopt};
    const LayoutQueryAnswer dead{std::string(deadQueryAnswer), std::nullopt};
    // The references captured here stay valid because `sync` blocks this caller until the lambda
    // has run or the thread turns out to have stopped.
    auto answer = [this, &dead, &query]() -> LayoutQueryAnswer {
        auto owner = dead_ ? nullptr : delegate();
        return owner ? owner->engineQuery(*this, query) : dead;
    };
    try {
        // The wait has no limit of its own: the owner bounds its answer. A thread that has ended
        // answers dead instead of leaving the caller waiting.
        return queue_->sync(answer);
    } catch (const JSThread::Stopped&) {
        return dead;
    }
}

void RemoteSandboxEngine::receiveListen(const std::string& text) {
    if (text.size() > maxTextBytes) return reportProtocolViolation("listen over 1 MB");
    post([text](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineListen(f, text); });
    });
}

void RemoteSandboxEngine::receivePreventDefault(const std::string& text) {
    if (text.size() > maxTextBytes) return reportProtocolViolation("preventDefault over 1 MB");
    post([text](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.enginePreventDefault(f, text); });
    });
}

void RemoteSandboxEngine::receiveAnim(const std::string& text) {
    if (text.size() > maxTextBytes) return reportProtocolViolation("anim over 1 MB");
    post([text](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineAnim(f, text); });
    });
}

void RemoteSandboxEngine::receiveRequestsFrame() {
    post([](RemoteSandboxEngine& f) {
        if (!f.visible_) return;
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineRequestsFrame(f); });
    });
}

void RemoteSandboxEngine::receiveLog(const std::string& level, const std::string& text) {
    // A level outside `logLevels` is passed on as "log", so the owner sees one of the five known
    // names.
    bool known = std::find(logLevels.begin(), logLevels.end(), level) != logLevels.end();
    post([level = known ? level : std::string("log"), text = cut(text, maxLogCharacters)](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineLog(f, level, text); });
    });
}

void RemoteSandboxEngine::receiveDiag(const std::string& kind, const std::string& detail) {
    post([kind = cut(kind, maxDiagCodeCharacters), detail = cut(detail, maxLogCharacters)](RemoteSandboxEngine& f) {
        // Counted apart from the violations this engine finds itself, so a flood of far
        // diagnostics, of which the 201st is dropped, can't use up those reports.
        if (f.dead_ || f.remoteDiagnostics_ >= maxRemoteDiagnostics) return;
        ++f.remoteDiagnostics_;
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineDiag(f, kind, detail); });
    });
}

void RemoteSandboxEngine::receiveBridge(const std::string& method, const std::string& argsJson) {
    post([method, argsJson](RemoteSandboxEngine& f) { f.routeRemoteBridge(method, argsJson); });
}

void RemoteSandboxEngine::receiveCopyText(const std::string& text) {
    post([text](RemoteSandboxEngine& f) { f.routeRemoteCopyText(text); });
}

void RemoteSandboxEngine::receiveRequest(int64_t id, const std::string& data, bool wallet) {
    std::optional<ClientRequest> request;
    // A failed check leaves `request` empty but still goes on, because `routeRemoteRequest` has to
    // refuse the id; returning here would leave the far side without an answer. What goes on is
    // the checked data, not the raw text.
    if (auto checked = SdkPolicy::checkRequestData(JSONValue::string(data))) request = WidgetRequest{*checked, wallet};
    receiveClientRequest(id, std::move(request));
}

void RemoteSandboxEngine::receiveWallet(int64_t id, const std::vector<uint8_t>& payload) {
    std::optional<ClientRequest> request;
    if (auto call = SandboxRemoteCoding::decodeWallet(payload)) request = std::move(*call);
    receiveClientRequest(id, std::move(request));
}

void RemoteSandboxEngine::receiveClientRequest(int64_t id, std::optional<ClientRequest> request) {
    post([id, request = std::move(request)](RemoteSandboxEngine& f) {
        f.routeRemoteRequest(id, request);
    });
}

void RemoteSandboxEngine::receiveStorage(const std::string& commitJson) {
    post([commitJson](RemoteSandboxEngine& f) { f.routeRemoteStorage(commitJson); });
}

void RemoteSandboxEngine::receiveResizeAnchor(const std::string& anchor) {
    auto parsed = resizeAnchorFromRaw(anchor);
    if (!parsed) return reportProtocolViolation("resize anchor " + cut(anchor, 16));
    post([value = *parsed](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineResizeAnchor(f, value); });
    });
}

void RemoteSandboxEngine::receiveWatchesPublicData(bool watches) {
    post([watches](RemoteSandboxEngine& f) {
        if (f.config().context.preview) return;
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineWatchesPublicData(f, watches); });
    });
}

void RemoteSandboxEngine::receiveLoaded() {
    post([](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineLoaded(f); });
    });
}

void RemoteSandboxEngine::receiveStats(const SandboxStats& stats) {
    post([stats](RemoteSandboxEngine& f) {
        f.toOwner([&](SandboxEngineDelegate& d) { d.engineStats(f, stats); });
    });
}

// No stop is sent back, as the far engine has just reported its own death; the channel is still
// closed.
void RemoteSandboxEngine::receiveDied(const std::string& reason) {
    post([reason](RemoteSandboxEngine& f) { f.dieOnThread(reason, false); });
}

void RemoteSandboxEngine::remoteDisconnected() {
    post([](RemoteSandboxEngine& f) { f.dieOnThread(std::string(disconnectedReason), false, true); });
}

void RemoteSandboxEngine::dieOnThread(std::string reason, bool sendStop, bool processEnded) {
    checkThread();
    // The first cause wins: a stop followed by the far engine's own death report tells the owner
    // once, with the stop's reason.
    if (dead_.exchange(true)) return;
    // Set before `engineDied`, so the owner can read it inside that callback.
    endedWithItsProcess_ = processEnded;
    reason = cut(reason, maxLogCharacters);
    if (auto owner = delegate()) {
        owner->engineDied(*this, reason);
        // An owner told of a started task gets its end too, after the death. Clearing the flag
        // first keeps a late `receiveTaskCompleted` from ending it twice.
        if (remoteTaskOpen_) {
            remoteTaskOpen_ = false;
            owner->engineTaskCompleted(*this);
        }
    } else {
        std::lock_guard lock(sharedLock_);
        pendingDeath_ = reason;
    }
    if (sendStop) channel_->stop(reason);
    channel_->close();
}

}  // namespace bw
