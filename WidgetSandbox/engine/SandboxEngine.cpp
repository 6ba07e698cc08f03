// The engine object: creation, the public operations and the steps they post, and release.
#include "WidgetSandbox/engine/SandboxEngine.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "WidgetSandbox/engine/EngineWatchdog.h"
#include "WidgetSandbox/engine/SandboxFacade.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "platform/Clock.h"

namespace bw {

namespace {

// Stands for "not set" in deadlines and wake times: no clock reading ever passes it.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Fills the config of an engine made before its widget is known; the real one comes with
// start(html, config).
SandboxConfig placeholderConfig() { return SandboxConfig(400, 300, 2, "light"); }

// The engine thread's timers follow the process clock, so tests that install a manual clock drive
// them; the system clock needs no polling.
const Clock* threadClock() {
    const Clock& current = Clock::current();
    // Compared by address: null stands for the system clock, and another clock is handed to the
    // thread.
    return &current == &Clock::system() ? nullptr : &current;
}

}  // namespace

// Public so that make_shared can reach it, with the Passkey to keep creation in the functions
// below. visible_ and both budgets read config_, so config_ must be declared before them in the
// class: members are initialised in declaration order, whatever the order here.
SandboxEngine::SandboxEngine(Passkey, std::string html, SandboxConfig config,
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

std::shared_ptr<SandboxEngine> SandboxEngine::create(std::string html, SandboxConfig config,
                                                     std::shared_ptr<const SandboxResources> resources,
                                                     QuickJSBackend backend) {
    // Copied before config is moved into the same call, which needs both.
    auto features = config.features;
    auto engine = std::make_shared<SandboxEngine>(Passkey{}, std::move(html), std::move(config), std::move(resources),
                                                  std::move(features), backend);
    // Must follow make_shared, since the watchdog is given the shared engine. A facade engine is
    // not registered here.
    EngineWatchdog::shared().watch(engine);
    return engine;
}

// Makes an engine without a widget, so that it can be prewarmed first and given its html and
// config by a later start.
std::shared_ptr<SandboxEngine> SandboxEngine::create(std::shared_ptr<const SandboxResources> resources,
                                                     std::set<std::string> features, QuickJSBackend backend) {
    auto engine = std::make_shared<SandboxEngine>(Passkey{}, std::string(), placeholderConfig(), std::move(resources),
                                                  std::move(features), backend);
    engine->visible_ = true;
    EngineWatchdog::shared().watch(engine);
    return engine;
}

namespace {

std::mutex factoryLock;
// A local static is built on first use, so the slot is ready even when another file's static
// initialiser sets the factory. Touch it only with factoryLock held.
SandboxRemoteChannelFactory& factorySlot() {
    static SandboxRemoteChannelFactory factory;
    return factory;
}

}  // namespace

void SandboxEngine::setRemoteChannelFactory(SandboxRemoteChannelFactory factory) {
    std::lock_guard lock(factoryLock);
    factorySlot() = std::move(factory);
}

// Returns a copy, so make calls the factory with the lock released and the factory may itself use
// these two functions.
SandboxRemoteChannelFactory SandboxEngine::remoteChannelFactory() {
    std::lock_guard lock(factoryLock);
    return factorySlot();
}

// Makes an engine that stands for one behind the channel. Once facade_ is set, public operations
// go to it instead of this object's own queue. The engine must already be in a shared_ptr when the
// facade is attached to it, hence the steps after make_shared.
std::shared_ptr<SandboxEngine> SandboxEngine::createFacade(std::shared_ptr<SandboxRemoteChannel> channel,
                                                           std::set<std::string> features, QuickJSBackend backend) {
    auto engine = std::make_shared<SandboxEngine>(Passkey{}, std::string(), placeholderConfig(), nullptr, features,
                                                  backend);
    engine->facade_ = std::make_unique<SandboxFacade>(std::move(channel), std::move(features), backend);
    engine->facade_->attach(engine);
    return engine;
}

// Prefers a remote engine. With no factory, or a factory that returns no channel, it falls back to
// a local one, and only that path uses the resources.
std::shared_ptr<SandboxEngine> SandboxEngine::make(std::shared_ptr<const SandboxResources> resources,
                                                   std::set<std::string> features, QuickJSBackend backend) {
    if (auto factory = remoteChannelFactory()) {
        if (auto channel = factory(features, backend)) return createFacade(std::move(channel), std::move(features), backend);
    }
    return create(std::move(resources), std::move(features), backend);
}

// Can run on the engine's own thread, because a posted step may hold the last reference. The
// timers are cancelled first, and the context's release is queued before the queue is told to
// stop.
SandboxEngine::~SandboxEngine() {
    for (auto& [id, timer] : timers_) timer->cancel();
    if (wakeTimer_) wakeTimer_->cancel();
    if (trailingStats_) trailingStats_->cancel();
    // The context goes back to its own thread for release; on that thread it is released here.
    // Neither path waits for the thread, which may be the caller.
    if (js_ && !queue_->isCurrent()) queue_->async([context = std::move(js_)]() mutable { context.reset(); });
    // Does work only on the engine's thread; on another thread the context has already been moved
    // out above.
    js_.reset();
    queue_->stop();
}

// The returned shared_ptr keeps the delegate alive for as long as the caller uses it; it is null
// once the delegate has gone.
std::shared_ptr<SandboxEngineDelegate> SandboxEngine::delegate() const {
    std::lock_guard lock(sharedLock_);
    return delegate_.lock();
}

void SandboxEngine::setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) {
    {
        std::lock_guard lock(sharedLock_);
        delegate_ = delegate;
    }
    // Called after the lock is released, so the facade can call delegate() in return. Clearing the
    // delegate tells it nothing.
    if (facade_ && delegate) facade_->delegateSet();
}

SandboxConfig SandboxEngine::config() const {
    if (facade_) return facade_->config();
    std::lock_guard lock(sharedLock_);
    return config_;
}

// Hands out a copy, so the callback can run without the lock.
SandboxEngine::AfterBoot SandboxEngine::afterBoot() const {
    std::lock_guard lock(sharedLock_);
    return afterBoot_;
}

void SandboxEngine::setAfterBoot(AfterBoot callback) {
    std::lock_guard lock(sharedLock_);
    afterBoot_ = std::move(callback);
}

// Queues a step for the engine's thread. The step holds a strong reference, so the engine outlives
// its queued work even when the owner has let go. It needs an engine owned by a shared_ptr, so it
// cannot be called from the constructor or destructor.
void SandboxEngine::post(std::function<void(SandboxEngine&)> step) {
    queue_->async([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

// Runs a read on the engine's thread and waits for its result. Nothing comes back when the thread
// is marked hung or its current turn is past the watch deadline.
template <typename T>
std::optional<T> SandboxEngine::readOnThread(std::function<T(SandboxEngine&)> read) {
    // Waiting here on the engine's own thread would wait for itself for ever.
    if (queue_->isCurrent()) return read(*this);
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    // Shared with the step, because the caller may give up and return while the step is still
    // queued; the late result then lands in memory that still exists.
    auto slot = std::make_shared<Slot>();
    post([slot, read = std::move(read)](SandboxEngine& engine) {
        // Read before taking the lock: a slow read under the lock would keep the waiting caller
        // from waking to check the deadline.
        T value = read(engine);
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    // A thread past its deadline may never come back: give up on it rather than wait for ever.
    while (!slot->value) {
        if (hung_.load() || systemUptime() > watchDeadline_.load()) return std::nullopt;
        // Wakes every 20 ms because nothing signals the condition when the deadline passes or the
        // thread is marked hung.
        slot->done.wait_for(lock, std::chrono::milliseconds(20));
    }
    return std::move(slot->value);
}

bool SandboxEngine::isPrewarmed() {
    if (facade_) return facade_->isPrewarmed();
    auto value = readOnThread<bool>([](SandboxEngine& engine) { return engine.prewarmed_; });
    // When the thread gave no answer, the atomic mirror can be read without it.
    return value ? *value : prewarmedMirror_.load();
}

std::optional<std::map<std::string, int64_t>> SandboxEngine::memoryUsage() {
    using Usage = std::optional<std::map<std::string, int64_t>>;
    if (facade_) return std::nullopt;  // no script context here
    auto value = readOnThread<Usage>([](SandboxEngine& engine) -> Usage {
        if (!engine.js_) return std::nullopt;
        return engine.js_->memoryUsage();
    });
    // There are two layers of optional: the outer is empty when the wait was given up, the inner
    // when there is no script context. The caller sees both as no value.
    return value ? *value : std::nullopt;
}

void SandboxEngine::prewarm() {
    if (facade_) return facade_->prewarm();
    // The exchange lets only the first caller post, even when several threads ask at once.
    if (prewarmRequested_.exchange(true)) return;
    post([](SandboxEngine& engine) { engine.prewarmOnThread(); });
}

// The step is mutable so that html and config can be moved on to applyStart; that is sound because
// the step runs once.
void SandboxEngine::start(std::string html, SandboxConfig config) {
    if (facade_) return facade_->start(std::move(html), std::move(config));
    post([html = std::move(html), config = std::move(config)](SandboxEngine& engine) mutable {
        engine.applyStart(std::move(html), std::move(config));
    });
}

void SandboxEngine::start() {
    if (facade_) return facade_->start();
    post([](SandboxEngine& engine) { engine.startOnThread(); });
}

void SandboxEngine::event(std::string json) {
    if (facade_) return facade_->event(std::move(json));
    post([json = std::move(json)](SandboxEngine& engine) { engine.enqueueTask("event", json); });
}

// The gesture number travels inside the task's kind: gesture 7 is queued as "activation:7".
void SandboxEngine::activationEvent(std::string json, int64_t gesture) {
    if (facade_) return facade_->activationEvent(std::move(json), gesture);
    post([json = std::move(json), kind = "activation:" + std::to_string(gesture)](SandboxEngine& engine) {
        engine.enqueueTask(kind, json);
    });
}

void SandboxEngine::frame(double time) {
    if (facade_) return facade_->frame(time);
    post([text = frameText(time)](SandboxEngine& engine) { engine.enqueueTask("frame", text); });
}

void SandboxEngine::viewport(double innerWidth, double innerHeight, double dpr) {
    if (facade_) return facade_->viewport(innerWidth, innerHeight, dpr);
    post([json = viewportJSON(innerWidth, innerHeight, dpr)](SandboxEngine& engine) {
        engine.enqueueTask("viewport", json);
    });
}

void SandboxEngine::resize(std::string entriesJson) {
    if (facade_) return facade_->resize(std::move(entriesJson));
    post([json = std::move(entriesJson)](SandboxEngine& engine) { engine.enqueueTask("resize", json); });
}

void SandboxEngine::theme(std::string theme, StringMap params) {
    if (facade_) return facade_->theme(std::move(theme), std::move(params));
    // The parameters are checked and turned into text on the calling thread, so the step carries
    // only finished JSON.
    post([json = themeJSON(theme, params)](SandboxEngine& engine) { engine.enqueueTask("theme", json); });
}

void SandboxEngine::contentSafeArea(WidgetContentSafeArea area) {
    if (facade_) return facade_->contentSafeArea(area);
    post([area](SandboxEngine& engine) { engine.contentSafeAreaOnThread(area); });
}

void SandboxEngine::setData(WidgetData data) {
    if (facade_) return facade_->setData(std::move(data));
    post([data = std::move(data)](SandboxEngine& engine) { engine.setDataOnThread(data); });
}

void SandboxEngine::setVisible(bool visible) {
    if (facade_) return facade_->setVisible(visible);
    post([visible](SandboxEngine& engine) { engine.setVisibleOnThread(visible); });
}

void SandboxEngine::pressBegan() {
    if (facade_) return facade_->pressBegan();
    // The time is taken on the calling thread, so a wait in the queue does not shift the moment of
    // the press. pressEnded does the same, which keeps the length of the press true.
    post([atMs = mediaTime() * 1000](SandboxEngine& engine) {
        if (!engine.dead_) engine.haptics_.press(atMs);
    });
}

void SandboxEngine::pressEnded() {
    if (facade_) return facade_->pressEnded();
    post([atMs = mediaTime() * 1000](SandboxEngine& engine) {
        if (!engine.dead_) engine.haptics_.release(atMs);
    });
}

// Posted like any other step, so the engine may still be alive when this returns.
void SandboxEngine::stop(std::string reason) {
    if (facade_) return facade_->stop(std::move(reason));
    post([reason = std::move(reason)](SandboxEngine& engine) { engine.die(reason); });
}

void SandboxEngine::terminate() {
    if (facade_) return facade_->stop("terminated");
    post([](SandboxEngine& engine) { engine.die("terminated"); });
}

void SandboxEngine::morph(std::string html, std::function<void(bool)> completion) {
    if (facade_) return facade_->morph(std::move(html), std::move(completion));
    post([html = std::move(html), completion = std::move(completion)](SandboxEngine& engine) {
        engine.morphOnThread(html, completion);
    });
}

void SandboxEngine::evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) {
    if (facade_) return facade_->evaluateTrusted(std::move(source), std::move(completion));
    post([source = std::move(source), completion = std::move(completion)](SandboxEngine& engine) {
        engine.evaluateTrustedOnThread(source, completion);
    });
}

void SandboxEngine::collectGarbage() {
    if (facade_) return facade_->collectGarbage();
    post([](SandboxEngine& engine) {
        // There may be no context, before boot or after release.
        if (engine.js_) engine.js_->collectGarbage();
    });
}

void SandboxEngine::chargeValidator(double ms) {
    // Written this way round so that NaN is turned away along with zero and negative times.
    if (!(ms > 0)) return;
    // Holds the engine weakly, unlike post: a late charge is dropped rather than keeping a
    // released engine alive.
    queue_->async([weak = weak_from_this(), ms] {
        if (auto engine = weak.lock()) engine->chargeValidatorOnThread(ms);
    });
}

// Rounds the time down to tenths and writes it with a decimal point or an exponent. 100.04 becomes
// 1000 tenths, then "100", then "100.0". Infinity and NaN are written as time zero.
std::string SandboxEngine::frameText(double time) {
    double rounded = std::floor(time / 0.1) * 0.1;
    if (!std::isfinite(rounded)) return CanvasWords::numberText(0) + ".0";
    std::string text = CanvasWords::numberText(rounded);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string SandboxEngine::viewportJSON(double innerWidth, double innerHeight, double dpr) {
    JSONObject object;
    object.setValue(JSONValue::number(innerWidth), "innerWidth");
    object.setValue(JSONValue::number(innerHeight), "innerHeight");
    object.setValue(JSONValue::number(dpr), "dpr");
    return JSONValue::object(std::move(object)).jsonText();
}

// Only the parameters that checkThemeParams returns reach the script; the theme name is passed on
// as given.
std::string SandboxEngine::themeJSON(const std::string& theme, const StringMap& params) {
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
