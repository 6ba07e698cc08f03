// One widget in the client application: its engine, its validator, its renderer and the container
// view the application places in a window. The engine's output passes the validator on its way to
// the page; the page's events go back into the engine.
//
// The host is split by role, each part stating its threads:
//   WidgetHost.cpp         construction, on the caller's thread;
//   WidgetHostOperations.cpp  the public operations;
//   WidgetHostEngine.cpp   the engine side: the engine's document reports, its death and restart;
//   WidgetHostPage.cpp     the page side: the page's messages and the layout query;
//   WidgetHostReports.cpp  diagnostics and the SDK reports that reach the application;
// with the classes WidgetPageLink (the queue to the page and the waiting query), WidgetReportRoute
// (validator thread, then executor), WidgetReportBoard (the diagnostics record and its publishing)
// and WidgetHostGates (user activations, engine restarts).
//
// Threads: all host state lives on the host's executor (the main thread or a private serial
// queue); every public operation moves there first. The engine reports on its own thread, the
// validator works on its own, application callbacks run on the main thread, and GTK is touched only
// on the main thread. `diagnostics` may be read from any thread. A layout query blocks the engine's
// thread for at most `queryTimeout`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxEngine.h"
#include "WidgetSandbox/engine/SandboxEngineDelegate.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/Renderer.h"
#include "WidgetSandbox/hosting/host/WidgetContainerView.h"
#include "WidgetSandbox/hosting/host/WidgetDiagnostics.h"
#include "WidgetSandbox/hosting/host/WidgetExecutor.h"
#include "WidgetSandbox/hosting/host/WidgetHostGates.h"
#include "WidgetSandbox/hosting/host/WidgetPageLink.h"
#include "WidgetSandbox/hosting/host/WidgetReportBoard.h"
#include "WidgetSandbox/hosting/host/WidgetReportRoute.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "WidgetSandbox/protocol/GesturePolicy.h"
#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"
#include "WidgetSandbox/protocol/WidgetContext.h"
#include "WidgetSandbox/protocol/WidgetData.h"
#include "WidgetSandbox/protocol/WidgetRequest.h"
#include "WidgetSandbox/protocol/WidgetStorage.h"
#include "WidgetSandbox/protocol/WidgetTheme.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "platform/ThreadCheck.h"

namespace bw {

class WidgetHost final : public SandboxEngineDelegate, public std::enable_shared_from_this<WidgetHost> {
    struct Token {};

public:
    struct Options {
        int64_t memoryLimitBytes = 8388608;
        double cpuLimitMs = 500;
        double cpuQuotaMs = 300;
        double cpuQuotaWindowMs = 1000;
        double cpuKillAfterMs = 0;
        double mainThreadQuotaMs = 100;
        int64_t maxTimers = 64;
        double maximumHeight = 600;
        bool visible = true;
        bool sharedWebKit = false;
        bool sharedValidatorThread = false;
        bool pools = false;
        bool recyclesRenderers = false;
        bool nativeScrolling = false;
        std::set<std::string> features;
        QuickJSBackend engine = defaultQuickJSBackend();
        std::vector<std::function<std::shared_ptr<WidgetSideChannel>()>> sideChannels;
        bool parallelBoot = false;
        bool startBeforeRendererReady = false;
        // Validation runs on the validator's thread either way; on, frame requests and death do not
        // wait behind it.
        bool asyncValidation = false;
        bool backgroundBoot = false;
        WidgetValidator::AssetResolver assetResolver;
        SandboxPolicy policy = SandboxPolicy::strict;
        std::string locale = "en-US";
        WidgetContentSafeArea contentSafeArea;
        WidgetStorage storage;
        WidgetData data;
        WidgetContext context;
    };

    using RendererFactory = std::function<std::shared_ptr<Renderer>(
        std::shared_ptr<const SandboxResources> resources, const std::string& themeName, double width)>;

    // What the process's default renderer source made; `pooled`: it came loaded from a pool.
    struct DefaultRenderer {
        std::shared_ptr<Renderer> renderer;
        bool pooled = false;
    };
    // The renderer of a host given neither a factory nor a shell, chosen by the host's options.
    using DefaultRendererFactory =
        std::function<DefaultRenderer(const std::shared_ptr<const SandboxResources>& resources,
                                      const std::string& themeName, double width, const Options& options)>;

    // Takes a renderer back into its pool, answering false for a kind it does not pool.
    using RendererRecycler = std::function<bool(const std::shared_ptr<Renderer>& renderer)>;

    // A container and a renderer made ahead of time.
    struct Shell {
        std::shared_ptr<WidgetContainerView> container;
        std::shared_ptr<Renderer> renderer;
    };

    using StorageCommitHandler = std::function<void(WidgetStorageArea, const StringMap&)>;
    using RequestResult = std::variant<WidgetRequestAnswer, WidgetRequestFailure>;
    using RequestCompletion = std::function<void(RequestResult)>;

    static constexpr double minHeight = 50;
    static constexpr double queryTimeout = 3.0;
    static constexpr const char* defaultStoppedLabel = "Widget stopped";
    // A widget whose engine's process ended under it (another widget's engine hung there, say)
    // boots again on a fresh engine, at most this many times within the window. A restart that
    // loses its engine before the widget loads (a connection that reached the dying process, a
    // launch slower than the open time-out) counts like any other.
    static constexpr size_t maxEngineRestarts = EngineRestartBudget::maxRestarts;
    static constexpr double engineRestartWindowSeconds = EngineRestartBudget::windowSeconds;

    // Answers none only without a renderer (no factory, no shell and no default renderer in the
    // hosting settings or linked, or a factory that made none) or without a validator.
    static std::shared_ptr<WidgetHost> make(std::string html, WidgetTheme theme, double width, Options options,
                                            std::shared_ptr<const SandboxResources> resources,
                                            RendererFactory rendererFactory, std::shared_ptr<WidgetExecutor> executor,
                                            std::optional<Shell> shell = std::nullopt);
    static std::shared_ptr<WidgetHost> make(std::string html, const std::string& themeName, double width,
                                            Options options, std::shared_ptr<const SandboxResources> resources,
                                            RendererFactory rendererFactory, std::shared_ptr<WidgetExecutor> executor,
                                            std::optional<Shell> shell = std::nullopt);
    WidgetHost(Token, std::string html, WidgetTheme theme, double width, Options options,
               std::shared_ptr<WidgetExecutor> executor);
    ~WidgetHost() override;
    WidgetHost(const WidgetHost&) = delete;
    WidgetHost& operator=(const WidgetHost&) = delete;

    // For the application.
    const std::shared_ptr<WidgetContainerView>& view() const { return container_; }
    const std::shared_ptr<WidgetExecutor>& executor() const { return executor_; }
    const std::shared_ptr<Renderer>& rendererObject() const { return link_->renderer(); }
    // The engine now running the widget: a new one after a restart.
    std::shared_ptr<SandboxEngine> engine() const;
    WidgetDiagnostics diagnostics() const;
    bool isAdopted() const { return executor_->isMain(); }
    int64_t frameCount() const;
    std::string stoppedLabel() const;
    void setStoppedLabel(std::string label);

    // Application callbacks, all called on the main thread. Set them before the widget runs.
    std::function<void(const WidgetDiagnostics&)> onChange;
    // Called on the executor with every publish.
    std::function<void(const WidgetDiagnostics&)> onChangeOnExecutor;
    std::function<void(const WidgetAction&)> onAction;
    StorageCommitHandler onStorageCommit;
    std::function<void(const WidgetGestureClaim&)> onGestureClaim;
    std::function<void(bool)> onWatchPublicData;
    std::function<void(const WidgetRequest&, RequestCompletion)> onRequest;
    std::function<void(const WalletCall&, RequestCompletion)> onWallet;
    std::function<void(const std::string&)> onCopyText;
    std::function<void(const std::string& method, const std::string& argsJson)> onBridge;
    std::function<void(const std::string&)> onError;

    // Public operations: any thread.
    void setVisible(bool visible);
    void setTheme(WidgetTheme theme);
    void setTheme(const std::string& name);
    void setContentSafeArea(WidgetContentSafeArea area);
    void setData(WidgetData data);
    void morph(std::string html, std::function<void(bool)> completion);
    void snapshot(Renderer::SnapshotCompletion completion);
    void moveToMain(WidgetExecutor::Block block);
    void destroy();
    void evaluateInWidget(std::string script, std::function<void(std::optional<std::string>)> completion);
    void evaluateInRenderer(std::string script, std::function<void(std::string)> completion);

    // The page's messages, as the renderer hands them over on its thread; handled on the executor.
    void handleRendererMessage(const std::string& text);

    // The style sheets the validator warms up with: the first four <style> blocks.
    static std::vector<std::string> styleBlocks(std::string_view html);
    // Whether an event record could be a person's activation by its own content: an activation type,
    // and for a click or double click a "detail" above 0. It reads neither the page's trust flag nor
    // the press state (see `WidgetActivationGate`).
    static bool isUserActivation(const JSONValue& event) { return WidgetActivationGate::isUserActivation(event); }

    // SandboxEngineDelegate: called on the engine's thread, one at a time, in the engine's order.
    // Document reports, death and restart in WidgetHostEngine.cpp, the layout query in
    // WidgetHostPage.cpp, console lines, diagnostics and SDK reports in WidgetHostReports.cpp.
    void engineTaskStarted(SandboxEngine& engine) override;
    void engineTaskCompleted(SandboxEngine& engine) override;
    void engineOps(SandboxEngine& engine, const std::string& ops) override;
    void engineOpsWithCanvas(SandboxEngine& engine, const std::string& ops, const StagedCanvasBatches& canvas) override;
    void engineBinaryOps(SandboxEngine& engine, const BinaryOpsPayload& payload,
                         const StagedCanvasBatches& canvas) override;
    LayoutQueryAnswer engineQuery(SandboxEngine& engine, const std::string& query) override;
    void engineListen(SandboxEngine& engine, const std::string& listen) override;
    void enginePreventDefault(SandboxEngine& engine, const std::string& registration) override;
    void engineRequestsFrame(SandboxEngine& engine) override;
    void engineLog(SandboxEngine& engine, const std::string& level, const std::string& text) override;
    void engineDiag(SandboxEngine& engine, const std::string& code, const std::string& detail) override;
    void engineBridge(SandboxEngine& engine, const std::string& method, const std::string& argsJson) override;
    void engineAction(SandboxEngine& engine, const WidgetAction& action) override;
    void engineStorageCommit(SandboxEngine& engine, const SdkPolicy::StorageCommit& commit) override;
    void engineResizeAnchor(SandboxEngine& engine, WidgetResizeAnchor anchor) override;
    void engineWatchesPublicData(SandboxEngine& engine, bool watches) override;
    void engineRequest(SandboxEngine& engine, const WidgetRequest& request, WidgetRequestCompletion respond) override;
    void engineWallet(SandboxEngine& engine, const WalletCall& call, WidgetRequestCompletion respond) override;
    void engineCopyText(SandboxEngine& engine, const std::string& text) override;
    void engineLoaded(SandboxEngine& engine) override;
    void engineStats(SandboxEngine& engine, const SandboxStats& stats) override;
    void engineDied(SandboxEngine& engine, const std::string& reason) override;
    void engineAnim(SandboxEngine& engine, const std::string& anim) override;

    // Records a diagnostic; any thread.
    void diag(const std::string& code, const std::string& detail);

private:
    struct Viewport {
        double w = 0, h = 0, dpr = 0;
    };
    using Outgoing = WidgetPageLink::Outgoing;
    using PendingQuery = WidgetPageLink::PendingQuery;

    // Construction, on the caller's thread (WidgetHost.cpp).
    void setUp(std::shared_ptr<const SandboxResources> resources, RendererFactory rendererFactory,
               DefaultRendererFactory fallback, std::optional<Shell> shell);
    std::shared_ptr<Renderer> makeRenderer(const RendererFactory& factory, const DefaultRendererFactory& fallback,
                                           const std::optional<Shell>& shell, std::vector<std::string>& poolParts);
    bool makeValidator(WidgetValidator::Diagnostic forward, std::vector<std::string>& poolParts);
    std::shared_ptr<SandboxEngine> makeEngine(std::vector<std::string>& poolParts);
    void wireRenderer(bool fromShell);
    void boot();
    // The recycler in force: the hosting settings', else the linked renderer's.
    static RendererRecycler rendererRecycler();
    std::string themeName() const;
    double sinceCreation() const;
    // True on the executor; elsewhere hands `retry` to it, holding the host weakly.
    template <typename F>
    bool onExecutor(F&& retry) {
        if (executor_->isCurrent()) return true;
        executor_->async([weak = weak_from_this(), retry = std::forward<F>(retry)]() mutable {
            if (auto self = weak.lock()) retry(*self);
        });
        return false;
    }
    void onMain(std::function<void()> step);
    // Debug builds end the process when executor-only state is touched elsewhere.
    void checkOnExecutor() const {
        checkThat([&] { return executor_->isCurrent(); }, "WidgetHost", "its executor");
    }
    WidgetDiagnostics& state() { return board_->state(); }

    // Page side (WidgetHostPage.cpp), on the executor.
    void sendToRenderer(const std::string& json) { link_->send(json); }
    void deliverOutgoing(Outgoing entry) { link_->deliver(std::move(entry)); }
    void pageReady();
    void pageEvent(const JSONObject& message);
    void pageGesture(const JSONObject& message);
    void pageResult(const JSONObject& message);
    void pageSize(const JSONObject& message);
    void pageLimit(const JSONObject& message);
    void prepareQuery(const std::string& query, const std::shared_ptr<PendingQuery>& pending);
    void resolvePendingQuery(std::string json, std::optional<std::vector<uint8_t>> binary) {
        link_->resolveWaiting(std::move(json), std::move(binary));
    }
    void setInWindow(bool inWindow);

    // Engine side (WidgetHostEngine.cpp). The route's steps, holding the host.
    void runValidation(std::function<void(WidgetHost&)> work);
    void afterValidation(std::function<void()> step) { route_->deliver(std::move(step)); }
    void afterReportsBefore(std::function<void()> step) { route_->afterReportsBefore(std::move(step)); }
    // Runs `step` unless the engine was replaced since this was called.
    std::function<void()> forThisEngine(std::function<void()> step) { return route_->forThisEngine(std::move(step)); }
    void validateAndDeliver(std::function<ValidatedBatch(WidgetValidator&)> process);
    void deliverBatch(ValidatedBatch batch, std::optional<std::string> stopped, int64_t nodes);
    void freezeWidget(const std::string& reason);
    void engineEnded(const std::string& reason, bool withItsProcess);
    void restartEngine(const std::string& reason);
    // Ties the validator and the side channels to the engine now held.
    void wireEngine();

    // Reports (WidgetHostReports.cpp), on the executor.
    void log(const std::string& level, const std::string& text);
    void publish() { board_->publish(); }

    const std::shared_ptr<WidgetExecutor> executor_;
    const std::string html_;
    const Options options_;
    const double createdAt_;
    const double maxHeight_;
    const std::shared_ptr<WidgetReportBoard> board_;
    // Set once by construction.
    std::shared_ptr<const SandboxResources> resources_;
    std::shared_ptr<WidgetContainerView> container_;
    std::vector<std::shared_ptr<WidgetSideChannel>> sideChannels_;
    std::shared_ptr<WidgetValidator> validator_;
    std::unique_ptr<WidgetPageLink> link_;
    std::shared_ptr<WidgetReportRoute> route_;
    // Replaced only on the executor, under `engineLock_`; read there without it.
    std::shared_ptr<SandboxEngine> engine_;
    mutable std::mutex engineLock_;

    // Executor only.
    WidgetTheme theme_;
    SandboxConfig config_;
    bool engineStarted_ = false;
    bool destroyed_ = false;
    Viewport viewport_;
    bool ownerVisible_ = true;
    bool inWindow_ = false;
    int64_t opsSent_ = 0;
    WidgetActivationGate activation_;
    EngineRestartBudget restarts_;

    std::atomic<int64_t> frameCount_{0};
    mutable std::mutex labelLock_;
    std::string stoppedLabel_ = defaultStoppedLabel;
};

}  // namespace bw
