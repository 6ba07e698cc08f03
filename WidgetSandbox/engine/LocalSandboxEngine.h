// The local engine, one widget's sandbox in this process: a QuickJS context on a JSThread of its own ("widget.sandbox"), from boot
// through host calls, tasks, timers and two CPU budgets to its one death.
//
// Threading: every public operation may be called from any thread; it copies its arguments, posts
// one block to the engine's thread and returns at once. Engine state belongs to that thread. The
// few values read elsewhere (the delegate, the configuration and HTML, `afterBoot`, the prewarm
// flag) sit behind `sharedLock_`, which is never held while calling out. `isPrewarmed` and
// `memoryUsage` wait for the engine's thread, but never for a thread stuck past its deadline.
//
// Ownership: the owner holds the engine in a shared_ptr; every block and host callback running on
// the engine's thread holds it too, so the engine is never released under running script. The
// context is created and released on the engine's thread, also when the last reference drops
// elsewhere. Release never waits for the thread.
//
// A thread stuck inside a built-in that never looks at its deadlines (or in a delegate call that
// never returns) is noticed by the engine watchdog once it is `hangMarginSeconds` past its
// wall-clock deadline: the engine is then reported dead from the watchdog's thread, and the stuck
// thread is left to itself.
//
// Host time: a delegate call made inside a turn is the host's work, not the script's. The wall
// time it takes moves the wall-clock deadline, and the watchdog's, back by as much (the layout
// query also stops the watchdog while it waits); its CPU time stays charged to the turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "WidgetSandbox/engine/CpuBudget.h"
#include "WidgetSandbox/engine/EngineAccounting.h"
#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxEngine.h"
#include "WidgetSandbox/engine/SandboxEngineDelegate.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "WidgetSandbox/protocol/SdkPolicyData.h"
#include "WidgetSandbox/protocol/SdkPolicyGates.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/HostReturn.h"
#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "platform/Clock.h"

namespace bw {

class EngineWatchdog;

class LocalSandboxEngine final : public SandboxEngine, public std::enable_shared_from_this<LocalSandboxEngine> {
    struct Passkey {};

public:
    // A task kept for later by a CPU budget.
    struct Deferred {
        std::string kind;
        std::string arg;
        bool operator==(const Deferred&) const = default;
    };

    // How far past its wall-clock deadline a thread that has not come back from the script counts
    // as stuck: the deadline is already at least 5 s, so a live engine never gets this far.
    static constexpr double hangMarginSeconds = 2.0;
    static constexpr int64_t maxStackBytes = 6'291'456;
    static constexpr double maxTimerDelaySeconds = 86'400;
    static constexpr int64_t maxScriptsPerTurn = 1000;
    static constexpr int endTickRounds = 20;

    // A local engine for this HTML and configuration.
    static std::shared_ptr<LocalSandboxEngine> create(std::string html, SandboxConfig config,
                                                 std::shared_ptr<const SandboxResources> resources,
                                                 QuickJSBackend backend);
    // A local engine with no HTML yet and the 400 x 300, ratio 2, "light" configuration.
    static std::shared_ptr<LocalSandboxEngine> create(std::shared_ptr<const SandboxResources> resources,
                                                 std::set<std::string> features, QuickJSBackend backend);
    LocalSandboxEngine(Passkey, std::string html, SandboxConfig config, std::shared_ptr<const SandboxResources> resources,
                  std::set<std::string> runtimeFeatures, QuickJSBackend backend);
    ~LocalSandboxEngine() override;
    LocalSandboxEngine(const LocalSandboxEngine&) = delete;
    LocalSandboxEngine& operator=(const LocalSandboxEngine&) = delete;

    std::shared_ptr<SandboxEngineDelegate> delegate() const override;
    void setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) override;
    SandboxConfig config() const override;
    bool isRemote() const override { return false; }
    const std::set<std::string>& runtimeFeatures() const override { return runtimeFeatures_; }
    QuickJSBackend backend() const override { return backend_; }
    JSThread& queue() { return *queue_; }
    AfterBoot afterBoot() const;
    void setAfterBoot(AfterBoot callback) override;
    BinaryInternTable& internTable() override { return internTable_; }

    bool isPrewarmed() override;
    std::optional<std::map<std::string, int64_t>> memoryUsage() override;

    void prewarm() override;
    void start(std::string html, SandboxConfig config) override;
    void start() override;
    void event(std::string json) override;
    void activationEvent(std::string json, int64_t gesture) override;
    void frame(double time) override;
    void viewport(double innerWidth, double innerHeight, double dpr) override;
    void resize(std::string entriesJson) override;
    void theme(std::string theme, StringMap params) override;
    void contentSafeArea(WidgetContentSafeArea area) override;
    void setData(WidgetData data) override;
    void setVisible(bool visible) override;
    void pressBegan() override;
    void pressEnded() override;
    void stop(std::string reason) override;
    void terminate() override;
    void morph(std::string html, std::function<void(bool)> completion) override;
    void evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) override;
    void collectGarbage() override;
    void chargeValidator(double ms) override;

    // The argument texts a local engine builds on the calling thread.
    static std::string frameText(double time);
    static std::string viewportJSON(double innerWidth, double innerHeight, double dpr);
    static std::string themeJSON(const std::string& theme, const StringMap& params);
    static const std::string& hideHostScript();
    // Canvas commands inside the "cmds":[...] arrays of op JSON, by a scan that skips strings.
    static int64_t canvasCommandsInOpsJSON(std::string_view json);
    static int64_t stagedCommandCount(const StagedCanvasBatches& canvas);

private:
    friend class EngineWatchdog;
    using TaskBody = std::function<void()>;

    // Delegate access. `withDelegate` skips a dead engine and is for the engine's thread, where it
    // gives the call's time back to the script (`giveBackHostTime`); `withAnyDelegate` is for the
    // death report and the close of a task that died.
    template <typename F>
    void withDelegate(F&& f);
    template <typename F>
    void withAnyDelegate(F&& f);
    // Runs host work on the engine's thread: inside a turn, the wall-clock deadline and the watchdog's
    // move back by the time it took (`giveBackHostTime`, given when it began in system uptime).
    template <typename F>
    void hostWork(F&& f);
    void giveBackHostTime(double since);
    void diag(const std::string& code, const std::string& detail);

    // Posting: the block runs on the engine's thread holding the engine.
    void post(std::function<void(LocalSandboxEngine&)> step);
    template <typename T>
    std::optional<T> readOnThread(std::function<T(LocalSandboxEngine&)> read);

    // Boot.
    void applyStart(std::string html, SandboxConfig config);
    void startOnThread();
    void bootContext();
    std::string loadSandboxBundle(const std::string& source, const std::optional<SandboxResources::Bytes>& bytecode,
                                  const std::string& filename);
    void prewarmOnThread();
    std::optional<std::string> callDispatch(const std::string& kind, const std::string& arg);
    void bootConfigBody();
    JSONObject storagePreload();
    JSONObject bootContextFields();
    JSONObject dataObject(const SdkPolicy::CheckedWidgetData& data);
    JSONValue viewerObject(const std::optional<WidgetViewer>& viewer);

    // Task turns.
    void runTask(const std::string& kind, double sliceMs, const TaskBody& body);
    void armDeadlines();
    void pumpEndTick();
    void runScripts();
    void dispatchRaw(const std::string& kind, const std::string& arg);

    // Tasks.
    void enqueueTask(const std::string& kind, const std::string& arg);
    bool dispatchTask(const std::string& kind, const std::string& arg);
    void deferTask(const std::string& kind, const std::string& arg);
    void drainDeferred();
    void scheduleWake(double at);
    void hostTimer(const std::string& arg);
    void hostClearTimer(const std::string& arg);
    void timerFired(int64_t id);
    void setVisibleOnThread(bool visible);
    void contentSafeAreaOnThread(const WidgetContentSafeArea& area);
    void setDataOnThread(const WidgetData& data);
    void morphOnThread(const std::string& html, const std::function<void(bool)>& completion);
    void evaluateTrustedOnThread(const std::string& source,
                                 const std::function<void(std::optional<std::string>)>& completion);
    void chargeValidatorOnThread(double ms);

    // Host calls.
    HostReturn hostCall(const std::string& kind, const std::string& arg);
    std::string hostQuery(const std::string& query);
    void hostStorage(const std::string& commit);
    HostReturn hostRandom(const std::string& count);
    void hostStat(const std::string& arg);
    void hostOps(const std::string& json);
    void hostOpsBinary(std::span<const int32_t> words, std::span<const uint8_t> strings);
    void hostCanvas(double id, std::span<const double> words, const std::string& text);
    HostReturn hostBinary();

    // The SDK bridge: calls, the tap gate, requests and wallet calls, and their answers.
    void handleBridgeCall(const std::string& json);
    void routeAllowedAction(const SdkPolicy::Action& action, const std::string& method, const JSONValue& arguments);
    bool allowPrivilegedCall(const std::string& method);
    bool tapActivated() const;
    void spendTap();
    void gateRequest(int64_t id, const std::string& data, bool wallet);
    void gateWallet(int64_t id, const WalletCall& call);
    void issueRequest(int64_t id, const std::string& data, bool wallet);
    void handOverWallet(int64_t id, const WalletCall& call);
    WidgetRequestCompletion completionFor(int64_t id, bool wallet);
    void refuseRequest(int64_t id, SdkPolicy::RequestVerdict verdict, const std::string& message);
    void deliverAnswer(int64_t id, const WidgetRequestOutcome& outcome, bool wallet);
    void reportBlockedRequest(const std::string& message);
    // Answers reach the widget as a "bridge" task after the current one.
    void postAnswer(std::string record);
    StagedCanvasBatches takeStagedCanvas();

    // Death and statistics.
    void die(const std::string& reason);
    void releaseAfterDeath();
    void reportScriptError(const QuickJSError& error, const std::string& context);
    // After a run that returned: a deadline that interrupted it ends the engine all the same.
    void endIfInterrupted(const std::string& context);
    void dieOfDeadline(const std::string& context);
    void dieOfMemory();
    void postStats(bool force);
    // Called by the watchdog off the engine's thread.
    void checkHang(double uptime);
    void watchDeadline(double uptime);

    // Fixed at creation.
    const std::set<std::string> runtimeFeatures_;
    const QuickJSBackend backend_;
    const std::shared_ptr<const SandboxResources> resources_;
    std::unique_ptr<JSThread> queue_;

    // Shared with other threads under `sharedLock_` (written on the engine's thread, or by the
    // accessors).
    mutable std::mutex sharedLock_;
    std::weak_ptr<SandboxEngineDelegate> delegate_;
    std::string html_;
    SandboxConfig config_;
    AfterBoot afterBoot_;
    std::atomic<bool> prewarmRequested_{false};
    // Mirrors for readers that cannot wait for a stuck thread.
    std::atomic<bool> prewarmedMirror_{false};

    // Hang watch: the uptime by which the engine's thread must be back from the script (+infinity
    // while it is not in a script), the running task's kind, and who reported the death.
    std::atomic<double> watchDeadline_;
    std::string watchKind_;  // under sharedLock_
    std::atomic<bool> deathReported_{false};
    std::atomic<bool> hung_{false};

    // The engine thread's own state.
    std::shared_ptr<QuickJSContext> js_;
    bool prewarmed_ = false;
    bool started_ = false;
    std::optional<std::pair<double, std::string>> bundleEval_;
    std::atomic<bool> dead_{false};
    bool cleanedUp_ = false;
    SandboxStats stats_;
    std::map<int64_t, std::shared_ptr<JSThread::Scheduled>> timers_;
    std::optional<std::vector<uint8_t>> lastBinary_;
    double lastMemCheck_ = 0;
    bool timerLimitReported_ = false;
    bool visible_;
    bool frameWanted_ = false;
    std::vector<Deferred> deferred_;
    std::shared_ptr<JSThread::Scheduled> wakeTimer_;
    double wakeAt_;
    double hiddenTickAt_ = 0;
    CpuBudget budget_;
    CpuBudget mainBudget_;
    double currentSliceMs_ = 0;
    std::string currentKind_ = "boot";
    double excludeMs_ = 0;
    double taskQueryMs_ = 0;
    int64_t taskQueries_ = 0;
    double taskOpsCostMs_ = 0;
    std::optional<std::string> queryLimitHit_;
    double lastThrottleDiag_;
    std::map<std::string, int64_t> throttledSinceDiag_;
    std::vector<std::pair<std::string, std::string>> pendingBeforeBoot_;
    int64_t activeGesture_ = 0;
    int64_t consumedGesture_ = 0;
    int64_t rejectedStorageReported_ = 0;
    SdkPolicy::HapticGate haptics_;
    SdkPolicy::RequestGate requests_;
    // A request that arrived while hidden, sent when the widget is shown.
    struct HeldRequest {
        int64_t id;
        std::string data;
    };
    std::optional<HeldRequest> heldRequest_;
    // Diagnostics of each kind stop after 20 per engine; the widget is answered every time.
    int64_t rejectedBridgeReported_ = 0;
    int64_t previewBlockedReported_ = 0;
    int64_t blockedBridgeReported_ = 0;
    int64_t blockedRequestsReported_ = 0;
    StagedCanvasBatches stagedCanvas_;
    int64_t stagedWords_ = 0;
    BinaryInternTable internTable_;
    int64_t binaryBatches_ = 0;
    int64_t canvasWordPayloads_ = 0;
    bool prewarming_ = false;
    bool prewarmFailed_ = false;
    StatsPacer statsPacer_{statsSpacingSeconds};
};

}  // namespace bw

namespace bw {

template <typename F>
void LocalSandboxEngine::withDelegate(F&& f) {
    if (dead_) return;
    hostWork([&] { withAnyDelegate(std::forward<F>(f)); });
}

template <typename F>
void LocalSandboxEngine::hostWork(F&& f) {
    double since = systemUptime();
    std::forward<F>(f)();
    giveBackHostTime(since);
}

template <typename F>
void LocalSandboxEngine::withAnyDelegate(F&& f) {
    std::shared_ptr<SandboxEngineDelegate> owner;
    {
        std::lock_guard lock(sharedLock_);
        owner = delegate_.lock();
    }
    if (owner) f(*owner);
}

}  // namespace bw
