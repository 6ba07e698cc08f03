// The remote engine (also called the facade): a `SandboxEngine` that runs no script but stands for
// one elsewhere (the engine service, or a loopback in this process). Public operations become
// channel operations; the far engine's callbacks come back through a `SandboxRemoteClient` and are
// checked again here, with this engine's own state, before they reach the owner.
//
// Threads: public operations and receivers may be called on any thread; they post to the engine's
// own thread ("widget.sandbox"), where all of this state lives and the owner is called (debug builds
// check it). Size bounds are checked on the calling thread before the hop. `receiveQuery` blocks its
// caller until the engine's thread has answered (inline when it is that thread).
//
// The peer is treated as hostile: texts are bounded, SDK calls re-checked against this engine's own
// taps, visibility and gates, and diagnostics it sends are capped per engine.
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
#include "WidgetSandbox/protocol/SdkPolicyGates.h"
#include "WidgetSandbox/protocol/WidgetRequest.h"
#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "platform/ThreadCheck.h"
#include "remote/SandboxRemoteChannel.h"

namespace bw {

class RemoteSandboxEngine final : public SandboxEngine, public std::enable_shared_from_this<RemoteSandboxEngine> {
    struct Passkey {};

public:
    // What a request from the remote engine became after the client's own checks: none when its
    // data or wallet payload did not pass.
    using ClientRequest = std::variant<WidgetRequest, WalletCall>;

    static constexpr size_t maxOpsBytes = 33'554'432;
    static constexpr size_t maxTextBytes = 1'048'576;
    static constexpr size_t maxStorageUnits = 98'368;
    static constexpr size_t maxLogCharacters = 4000;
    static constexpr size_t maxDiagCodeCharacters = 64;
    static constexpr size_t maxTrustedResultCharacters = 1'048'576;
    static constexpr int64_t maxReports = 20;
    // Diagnostics the remote engine itself sends; a compromised service cannot flood the owner.
    static constexpr int64_t maxRemoteDiagnostics = 200;
    static constexpr size_t maxGrants = 32;
    static constexpr double grantLifetimeMs = 2000;
    static constexpr std::string_view disconnectedReason = "the widget engine process ended";

    // A remote engine over this channel, which is attached before this returns.
    static std::shared_ptr<RemoteSandboxEngine> create(std::shared_ptr<SandboxRemoteChannel> channel,
                                                       std::set<std::string> features, QuickJSBackend backend);
    // An engine factory that makes remote engines over the channels `channels` makes.
    static SandboxEngineFactory factory(SandboxRemoteChannelFactory channels);

    RemoteSandboxEngine(Passkey, std::shared_ptr<SandboxRemoteChannel> channel, std::set<std::string> features,
                        QuickJSBackend backend);
    ~RemoteSandboxEngine() override;
    RemoteSandboxEngine(const RemoteSandboxEngine&) = delete;
    RemoteSandboxEngine& operator=(const RemoteSandboxEngine&) = delete;

    std::shared_ptr<SandboxEngineDelegate> delegate() const override;
    // A death kept for want of an owner is delivered to this one.
    void setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) override;
    SandboxConfig config() const override;
    bool isRemote() const override { return true; }
    const std::set<std::string>& runtimeFeatures() const override { return runtimeFeatures_; }
    QuickJSBackend backend() const override { return backend_; }
    // No script context here: never called.
    void setAfterBoot(AfterBoot) override {}
    bool endedWithItsProcess() const override { return endedWithItsProcess_; }
    BinaryInternTable& internTable() override { return internTable_; }
    JSThread& queue() { return *queue_; }

    bool isPrewarmed() override;
    std::optional<std::map<std::string, int64_t>> memoryUsage() override { return std::nullopt; }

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
    void terminate() override { stop("terminated"); }
    void morph(std::string html, std::function<void(bool)> completion) override;
    void evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) override;
    void collectGarbage() override;
    void chargeValidator(double ms) override;

#include "remote/RemoteSandboxEngineReceivers.h"
    // The link to the engine's process was lost: death with `disconnectedReason`.
    void remoteDisconnected();

private:
    using Step = std::function<void(RemoteSandboxEngine&)>;
    void post(Step step);
    // Debug builds end the process when the engine thread's state is touched off that thread.
    void checkThread() const { checkOn(*queue_, "RemoteSandboxEngine"); }
    // Runs f(delegate) on the engine's thread unless dead or without an owner.
    void toOwner(const std::function<void(SandboxEngineDelegate&)>& f);
    void reportProtocolViolation(std::string detail);
    // The widget's HTML as it may cross to the service, whose connection refuses text that is not
    // UTF-8: repaired as an engine in this process would read it, with a diagnostic.
    std::string wellFormedHTML(std::string html, std::string_view what);
    void reportBridgeRejection(const std::string& detail);
    // A request that passed the client's checks, or none.
    void receiveClientRequest(int64_t id, std::optional<ClientRequest> request);
    void rememberTap(int64_t gesture, double atMs);
    void dieOnThread(std::string reason, bool sendStop, bool processEnded = false);
    void chargeValidatorOnThread(double ms);
    void postStats(bool force);

    // SDK checks, on the engine's thread.
    bool hasLiveGrant(double nowMs);
    void consumeGrant();
    bool allowRemotePrivilegedCall(const std::string& method);
    void routeRemoteBridge(const std::string& method, const std::string& argsJson);
    void routeRemoteCopyText(const std::string& text);
    void routeRemoteRequest(int64_t id, const std::optional<ClientRequest>& request);
    void routeRemoteStorage(const std::string& commitJson);
    void answerChannel(int64_t id, const WidgetRequestOutcome& outcome);

    // Fixed at creation.
    const std::shared_ptr<SandboxRemoteChannel> channel_;
    const std::set<std::string> runtimeFeatures_;
    const QuickJSBackend backend_;
    std::unique_ptr<JSThread> queue_;
    std::shared_ptr<SandboxRemoteSink> client_;
    BinaryInternTable internTable_;

    std::atomic<bool> prewarmRequested_{false};
    std::atomic<bool> dead_{false};
    std::atomic<bool> endedWithItsProcess_{false};
    // Read by other threads (the owner, config(), the death kept for a later owner).
    mutable std::mutex sharedLock_;
    std::weak_ptr<SandboxEngineDelegate> delegate_;
    SandboxConfig config_;
    std::optional<std::string> pendingDeath_;

    // The engine thread's own state.
    std::string html_;
    bool started_ = false;
    bool prewarmed_ = false;
    bool visible_ = true;
    bool remoteTaskOpen_ = false;
    int64_t rejectedBridgeReported_ = 0;
    int64_t blockedBridgeReported_ = 0;
    int64_t rejectedStorageReported_ = 0;
    int64_t remoteDiagnostics_ = 0;
    std::vector<std::pair<int64_t, double>> grants_;  // (gesture, atMs), sorted by gesture
    int64_t grantConsumed_ = 0;
    SdkPolicy::HapticGate haptics_;
    SdkPolicy::RequestGate requests_;
    // Validator time the host charges here, reported in this engine's statistics.
    CpuBudget budget_;
    SandboxStats stats_;
    StatsPacer statsPacer_{statsSpacingSeconds};
};

}  // namespace bw
