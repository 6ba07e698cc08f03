// The engine object: creation, the public operations and the steps they post, and release.
#include "WidgetSandbox/engine/LocalSandboxEngine.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "WidgetSandbox/engine/EngineWatchdog.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "platform/Clock.h"

namespace bw {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

SandboxConfig placeholderConfig() { return SandboxConfig(400, 300, 2, "light"); }

// The engine thread's timers follow the process clock, so tests that install a manual clock drive
// them; the system clock needs no polling.
const Clock* threadClock() {
    const Clock& current = Clock::current();
    return &current == &Clock::system() ? nullptr : &current;
}

}  // namespace

// Members are initialised in the order the header declares them, so config_ must stay declared
// before visible_ and the two budgets, which read it. mainBudget_ gets a kill time of 0, so its
// shouldKill stays false. The infinite watchDeadline_ means that no script is running.
LocalSandboxEngine::LocalSandboxEngine(Passkey, std::string html, SandboxConfig config,
                             std::shared_ptr<const SandboxResources> resources, std::set<std::string> runtimeFeatures,
                             QuickJSBackend backend)
    : runtimeFeatures_(std::move(runtimeFeatures)),
      backend_(backend),
      resources_(std::move(resources)),
      queue_(std::make_unique<JSThread>("widget.sandbox", QualityOfService::userInitiated, threadClock(),
                                        backend == QuickJSBackend::boxed ? JSThread::boxedStackSize
                                                                         : JSThread::stackSize)),
      html_(std::move(html)),
      config_(std::move(config)),
      watchDeadline_(infinity),
      visible_(config_.visible),
      wakeAt_(infinity),
      budget_(config_),
      mainBudget_(config_.cpuLimitMs, config_.mainThreadQuotaMs, config_.cpuQuotaWindowMs, 0),
      lastThrottleDiag_(-infinity) {}

std::shared_ptr<LocalSandboxEngine> LocalSandboxEngine::create(std::string html, SandboxConfig config,
                                                     std::shared_ptr<const SandboxResources> resources,
                                                     QuickJSBackend backend) {
    // Copied out first, because config is moved into the engine by the call below, with its
    // features.
    auto features = config.features;
    // The engine has to live in a shared_ptr from the start, since post calls shared_from_this.
    auto engine = std::make_shared<LocalSandboxEngine>(Passkey{}, std::move(html), std::move(config), std::move(resources),
                                                  std::move(features), backend);
    EngineWatchdog::shared().watch(engine);
    return engine;
}

std::shared_ptr<LocalSandboxEngine> LocalSandboxEngine::create(std::shared_ptr<const SandboxResources> resources,
                                                     std::set<std::string> features, QuickJSBackend backend) {
    auto engine = std::make_shared<LocalSandboxEngine>(Passkey{}, std::string(), placeholderConfig(), std::move(resources),
                                                  std::move(features), backend);
    // Written directly rather than through post: no step has been posted yet and the pointer has
    // not been handed out.
    engine->visible_ = true;
    EngineWatchdog::shared().watch(engine);
    return engine;
}

// Steps sent through post hold a strong reference, so none of them is still waiting when this
// runs. The last reference may drop at the end of such a step, which puts this destructor on the
// engine's own thread.
LocalSandboxEngine::~LocalSandboxEngine() {
    for (auto& [id, timer] : timers_) timer->cancel();
    if (wakeTimer_) wakeTimer_->cancel();
    statsPacer_.cancel();
    // The context goes back to its own thread for release; on that thread it is released here.
    // Neither path waits for the thread, which may be the caller.
    if (js_ && !queue_->isCurrent()) queue_->async([context = std::move(js_)]() mutable { context.reset(); });
    // Already empty if the context was handed to the queue above; otherwise this is the release on
    // the engine's own thread.
    js_.reset();
    // Comes last, so that the release is posted before the thread is told to stop.
    queue_->stop();
}

std::shared_ptr<SandboxEngineDelegate> LocalSandboxEngine::delegate() const {
    std::lock_guard lock(sharedLock_);
    // The strong reference keeps the delegate alive while the caller uses it; it is null once the
    // owner has let the delegate go.
    return delegate_.lock();
}

void LocalSandboxEngine::setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) {
    std::lock_guard lock(sharedLock_);
    delegate_ = delegate;
}

SandboxConfig LocalSandboxEngine::config() const {
    std::lock_guard lock(sharedLock_);
    // Returns a copy, because a reference would be read after the lock is gone.
    return config_;
}

LocalSandboxEngine::AfterBoot LocalSandboxEngine::afterBoot() const {
    std::lock_guard lock(sharedLock_);
    return afterBoot_;
}

void LocalSandboxEngine::setAfterBoot(AfterBoot callback) {
    std::lock_guard lock(sharedLock_);
    afterBoot_ = std::move(callback);
}

void LocalSandboxEngine::post(std::function<void(LocalSandboxEngine&)> step) {
    // The captured pointer keeps the engine alive until the step has run. shared_from_this throws
    // if no shared_ptr owns the engine, so this cannot be used from the constructor or the
    // destructor.
    queue_->async([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

// Runs read on the engine's thread and waits for its value; nothing means the wait was given up. A
// caller already on that thread runs it directly, since waiting there would block the thread that
// has to answer.
template <typename T>
std::optional<T> LocalSandboxEngine::readOnThread(std::function<T(LocalSandboxEngine&)> read) {
    if (queue_->isCurrent()) return read(*this);
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    // Shared with the posted step because the caller may give up first; a slot on the caller's
    // stack would be gone when the step finally writes to it.
    auto slot = std::make_shared<Slot>();
    post([slot, read = std::move(read)](LocalSandboxEngine& engine) {
        T value = read(engine);
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    // A thread past its deadline may never come back: give up on it rather than wait for ever.
    while (!slot->value) {
        if (hung_.load() || systemUptime() > watchDeadline_.load()) return std::nullopt;
        // The wait is cut into 20 ms pieces because a deadline that passes notifies nobody.
        // Outside a script the deadline is infinity, so then only the value or hung_ ends the
        // loop.
        slot->done.wait_for(lock, std::chrono::milliseconds(20));
    }
    return std::move(slot->value);
}

bool LocalSandboxEngine::isPrewarmed() {
    auto value = readOnThread<bool>([](LocalSandboxEngine& engine) { return engine.prewarmed_; });
    // With no answer, the atomic copy is read instead, as prewarmed_ itself belongs to the stuck
    // thread.
    return value ? *value : prewarmedMirror_.load();
}

std::optional<std::map<std::string, int64_t>> LocalSandboxEngine::memoryUsage() {
    using Usage = std::optional<std::map<std::string, int64_t>>;
    // Two layers of optional: the outer is empty when the thread did not answer, the inner when
    // there is no context. The caller sees nothing in both cases.
    auto value = readOnThread<Usage>([](LocalSandboxEngine& engine) -> Usage {
        if (!engine.js_) return std::nullopt;
        return engine.js_->memoryUsage();
    });
    return value ? *value : std::nullopt;
}

void LocalSandboxEngine::prewarm() {
    // exchange sets the flag and reads its old value in one step, so when two threads call
    // together only one of them posts.
    if (prewarmRequested_.exchange(true)) return;
    post([](LocalSandboxEngine& engine) { engine.prewarmOnThread(); });
}

void LocalSandboxEngine::start(std::string html, SandboxConfig config) {
    // mutable lets the step move its captures onward; without it they would be const and std::move
    // would copy. The step is therefore good for one run.
    post([html = std::move(html), config = std::move(config)](LocalSandboxEngine& engine) mutable {
        engine.applyStart(std::move(html), std::move(config));
    });
}

void LocalSandboxEngine::start() {
    post([](LocalSandboxEngine& engine) { engine.startOnThread(); });
}

void LocalSandboxEngine::event(std::string json) {
    post([json = std::move(json)](LocalSandboxEngine& engine) { engine.enqueueTask("event", json); });
}

void LocalSandboxEngine::activationEvent(std::string json, int64_t gesture) {
    // The gesture number travels inside the kind, so gesture 7 gives "activation:7".
    // CpuBudget::isDeferrable compares whole names and does not match it.
    post([json = std::move(json), kind = "activation:" + std::to_string(gesture)](LocalSandboxEngine& engine) {
        engine.enqueueTask(kind, json);
    });
}

void LocalSandboxEngine::frame(double time) {
    post([text = frameText(time)](LocalSandboxEngine& engine) { engine.enqueueTask("frame", text); });
}

void LocalSandboxEngine::viewport(double innerWidth, double innerHeight, double dpr) {
    post([json = viewportJSON(innerWidth, innerHeight, dpr)](LocalSandboxEngine& engine) {
        engine.enqueueTask("viewport", json);
    });
}

void LocalSandboxEngine::resize(std::string entriesJson) {
    post([json = std::move(entriesJson)](LocalSandboxEngine& engine) { engine.enqueueTask("resize", json); });
}

void LocalSandboxEngine::theme(std::string theme, StringMap params) {
    post([json = themeJSON(theme, params)](LocalSandboxEngine& engine) { engine.enqueueTask("theme", json); });
}

void LocalSandboxEngine::contentSafeArea(WidgetContentSafeArea area) {
    post([area](LocalSandboxEngine& engine) { engine.contentSafeAreaOnThread(area); });
}

void LocalSandboxEngine::setData(WidgetData data) {
    post([data = std::move(data)](LocalSandboxEngine& engine) { engine.setDataOnThread(data); });
}

void LocalSandboxEngine::setVisible(bool visible) {
    post([visible](LocalSandboxEngine& engine) { engine.setVisibleOnThread(visible); });
}

void LocalSandboxEngine::pressBegan() {
    // The time is taken on the calling thread, in milliseconds, so a wait in the queue does not
    // shift the moment of the press. pressEnded does the same, which keeps the span between them
    // true.
    post([atMs = mediaTime() * 1000](LocalSandboxEngine& engine) {
        if (!engine.dead_) engine.haptics_.press(atMs);
    });
}

void LocalSandboxEngine::pressEnded() {
    post([atMs = mediaTime() * 1000](LocalSandboxEngine& engine) {
        if (!engine.dead_) engine.haptics_.release(atMs);
    });
}

void LocalSandboxEngine::stop(std::string reason) {
    post([reason = std::move(reason)](LocalSandboxEngine& engine) { engine.die(reason); });
}

void LocalSandboxEngine::terminate() {
    post([](LocalSandboxEngine& engine) { engine.die("terminated"); });
}

void LocalSandboxEngine::morph(std::string html, std::function<void(bool)> completion) {
    post([html = std::move(html), completion = std::move(completion)](LocalSandboxEngine& engine) {
        engine.morphOnThread(html, completion);
    });
}

void LocalSandboxEngine::evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) {
    post([source = std::move(source), completion = std::move(completion)](LocalSandboxEngine& engine) {
        engine.evaluateTrustedOnThread(source, completion);
    });
}

void LocalSandboxEngine::collectGarbage() {
    post([](LocalSandboxEngine& engine) {
        // There may be no context at this point, in which case nothing is collected.
        if (engine.js_) engine.js_->collectGarbage();
    });
}

void LocalSandboxEngine::chargeValidator(double ms) {
    // Drops zero, negative values and NaN before anything is posted.
    if (!(ms > 0)) return;
    // Holds the engine weakly, unlike post: a late charge does not keep an engine alive, and is
    // dropped if the engine has gone.
    queue_->async([weak = weak_from_this(), ms] {
        if (auto engine = weak.lock()) engine->chargeValidatorOnThread(ms);
    });
}

std::string LocalSandboxEngine::frameText(double time) {
    // Rounds down to a tenth, so 16.67 becomes 16.6.
    double rounded = std::floor(time / 0.1) * 0.1;
    // NaN or infinity is sent as zero, in the same form with a decimal part.
    if (!std::isfinite(rounded)) return CanvasWords::numberText(0) + ".0";
    std::string text = CanvasWords::numberText(rounded);
    // A text with neither a point nor an exponent gets a decimal part, so "16" becomes "16.0".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string LocalSandboxEngine::viewportJSON(double innerWidth, double innerHeight, double dpr) {
    JSONObject object;
    object.setValue(JSONValue::number(innerWidth), "innerWidth");
    object.setValue(JSONValue::number(innerHeight), "innerHeight");
    object.setValue(JSONValue::number(dpr), "dpr");
    return JSONValue::object(std::move(object)).jsonText();
}

std::string LocalSandboxEngine::themeJSON(const std::string& theme, const StringMap& params) {
    // The parameters are wrapped as a JSON object because checkThemeParams takes one. What it
    // returns, rather than params itself, goes into themeParams.
    JSONObject paramObject;
    for (const auto& [key, value] : params) paramObject.setValue(JSONValue::string(value), key);
    JSONObject checked;
    for (const auto& [key, value] : SdkPolicy::checkThemeParams(JSONValue::object(std::move(paramObject))))
        checked.setValue(JSONValue::string(value), key);
    JSONObject object;
    object.setValue(JSONValue::string(theme), "theme");
    object.setValue(JSONValue::object(std::move(checked)), "themeParams");
    return JSONValue::object(std::move(object)).jsonText();
}

}  // namespace bw
