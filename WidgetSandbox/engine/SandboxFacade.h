// The state and behaviour of a facade engine: a `SandboxEngine` that runs no script but stands for
// one elsewhere (another process, or a loopback in this one). Public operations become channel
// operations; the remote engine's callbacks come back through a `SandboxRemoteClient` and are
// checked again here, with the facade's own state, before they reach the owner.
//
// Threads: public operations and receivers may be called on any thread; they post to the engine's
// own thread ("widget.sandbox"), where all of this state lives and the owner is called. Size bounds
// are checked on the calling thread before the hop. `answerRemoteQuery` blocks its caller until the
// facade's thread has answered (inline when it is that thread).
//
// The peer is treated as hostile: texts are bounded, SDK calls re-checked against the facade's own
// taps, visibility and gates, and diagnostics it sends are capped per engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxRemoteChannel.h"
#include "WidgetSandbox/protocol/SdkPolicyGates.h"
#include "WidgetSandbox/protocol/WidgetRequest.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"

namespace bw {

class SandboxEngine;

class SandboxFacade {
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

    SandboxFacade(std::shared_ptr<SandboxRemoteChannel> channel, std::set<std::string> features,
                  QuickJSBackend backend);

    // Called once by the engine's initialiser: binds the engine and attaches the channel, on the
    // calling thread, before the engine is handed out.
    void attach(const std::shared_ptr<SandboxEngine>& engine);

    // Public operations of the engine.
    void prewarm();
    bool isPrewarmed();
    SandboxConfig config();
    void start(std::string html, SandboxConfig config);
    void start();
    void event(std::string json);
    void activationEvent(std::string json, int64_t gesture);
    void frame(double time);
    void viewport(double innerWidth, double innerHeight, double dpr);
    void resize(std::string entriesJson);
    void theme(std::string theme, StringMap params);
    void contentSafeArea(WidgetContentSafeArea area);
    void setData(WidgetData data);
    void setVisible(bool visible);
    void pressBegan();
    void pressEnded();
    void stop(std::string reason);
    void morph(std::string html, std::function<void(bool)> completion);
    void evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion);
    void collectGarbage();
    // A delegate was set: a death kept for it is delivered now.
    void delegateSet();

    // Receivers, called by the client on any thread.
    void receiveRemoteTaskStarted();
    void receiveRemoteTaskCompleted();
    void receiveRemoteOps(const std::string& ops, const StagedCanvasBatches& canvas);
    void receiveRemoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas);
    LayoutQueryAnswer answerRemoteQuery(const std::string& query);
    void receiveRemoteListen(const std::string& text);
    void receiveRemotePreventDefault(const std::string& text);
    void receiveRemoteAnim(const std::string& text);
    void receiveRemoteRequestsFrame();
    void receiveRemoteLog(const std::string& level, const std::string& text);
    void receiveRemoteDiag(const std::string& kind, const std::string& detail);
    void receiveRemoteBridge(const std::string& method, const std::string& argsJson);
    void receiveRemoteCopyText(const std::string& text);
    void receiveRemoteRequest(int64_t id, std::optional<ClientRequest> request);
    void receiveRemoteStorage(const std::string& commitJson);
    void receiveRemoteResizeAnchor(const std::string& anchor);
    void receiveRemoteWatchesPublicData(bool watches);
    void receiveRemoteLoaded();
    void receiveRemoteStats(const SandboxStats& stats);
    void remoteDie(std::string reason, bool sendStop);

private:
    using Step = std::function<void(SandboxFacade&, SandboxEngine&)>;
    void post(Step step);
    // Runs f(delegate, engine) on the facade's thread unless dead or without an owner.
    void toOwner(SandboxEngine& engine, const std::function<void(SandboxEngineDelegate&)>& f);
    void reportProtocolViolation(std::string detail);
    void reportBridgeRejection(SandboxEngine& engine, const std::string& detail);
    void rememberTap(int64_t gesture, double atMs);
    void dieOnThread(SandboxEngine& engine, std::string reason, bool sendStop);

    // SDK checks, on the facade's thread.
    bool hasLiveGrant(double nowMs);
    void consumeGrant();
    bool allowRemotePrivilegedCall(SandboxEngine& engine, const std::string& method);
    void routeRemoteBridge(SandboxEngine& engine, const std::string& method, const std::string& argsJson);
    void routeRemoteCopyText(SandboxEngine& engine, const std::string& text);
    void routeRemoteRequest(SandboxEngine& engine, int64_t id, const std::optional<ClientRequest>& request);
    void routeRemoteStorage(SandboxEngine& engine, const std::string& commitJson);
    void answerChannel(int64_t id, const WidgetRequestOutcome& outcome);

    // Fixed at creation.
    const std::shared_ptr<SandboxRemoteChannel> channel_;
    const std::set<std::string> runtimeFeatures_;
    const QuickJSBackend backend_;
    std::weak_ptr<SandboxEngine> engine_;
    std::shared_ptr<SandboxRemoteSink> client_;

    std::atomic<bool> prewarmRequested_{false};
    std::atomic<bool> dead_{false};
    // Read by other threads (config(), the death kept for a later owner).
    std::mutex sharedLock_;
    SandboxConfig config_;
    std::optional<std::string> pendingDeath_;

    // The facade thread's own state.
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
};

}  // namespace bw
