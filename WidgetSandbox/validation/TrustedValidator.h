// The checkpoint between a widget's engine and its renderer: every op batch, canvas batch, layout
// query, listener list, animation batch and theme change passes here before it reaches the page.
// The validator script runs in a QuickJS context of its own on one validator thread (its own, or
// one of a small shared set); it can switch to the native mirror of the document, which enforces
// the same tables. Nothing fails towards the caller: problems travel as diagnostics and read as
// "", "[]" or an empty batch.
//
// Threads: every operation may be called from any thread. "Waited" operations run on the validator
// thread while the caller waits (inline when already there); "posted" ones return at once. Script
// calls are bounded by `scriptTimeLimit`, so no wait can hang on a script that loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/protocol/WidgetOp.h"
#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "WidgetSandbox/runtime/QuickJSError.h"
#include "WidgetSandbox/validation/IconExpander.h"
#include "WidgetSandbox/validation/NativeValidator.h"
#include "WidgetSandbox/validation/NativeValidatorOracle.h"
#include "platform/Expected.h"

namespace bw {

class TrustedValidator final : public NativeValidatorOracle, public std::enable_shared_from_this<TrustedValidator> {
    struct Token {};

public:
    using Diagnostic = std::function<void(std::string_view code, std::string_view message)>;
    using CpuSink = std::function<void(double milliseconds)>;
    using AssetResolver = std::function<std::optional<std::string>(std::string_view reference)>;
    // Why a build failed: the resources were refused, or the script did not load.
    using BuildError = std::variant<QuickJSError, BundleStamp::Refused>;
    static std::string describe(const BuildError& error);

    // What the renderer gets from one batch.
    struct RenderBatch {
        enum class Kind : uint8_t { empty, json, ops };
        Kind kind = Kind::empty;
        std::string json;           // json: an array of validated ops, never "[]"
        std::vector<WidgetOp> ops;  // ops: never empty
        static RenderBatch none() { return {}; }
        static RenderBatch text(std::string json) { return {Kind::json, std::move(json), {}}; }
        static RenderBatch records(std::vector<WidgetOp> ops) { return {Kind::ops, {}, std::move(ops)}; }
        bool operator==(const RenderBatch&) const = default;
    };

    // The validator context's limits.
    static constexpr int64_t memoryLimit = 268435456;
    static constexpr int64_t stackLimit = 6291456;
    static constexpr int64_t maxAnimUnits = 4194304;
    // The library's glue in front of the bundle's methods.
    static std::string_view glueScript();

    // Built on `thread` (a new own thread when none) while the caller waits.
    static Expected<std::shared_ptr<TrustedValidator>, BuildError> create(
        std::string_view theme, std::shared_ptr<const SandboxResources> resources,
        std::shared_ptr<JSThread> thread, Diagnostic onDiag);
    // Answers at once and builds later on its thread; a failed build reports "validator-error".
    static std::shared_ptr<TrustedValidator> background(std::string_view theme,
                                                        std::shared_ptr<const SandboxResources> resources,
                                                        std::shared_ptr<JSThread> thread, Diagnostic onDiag);

    // The shared validator threads: max(1, min(processors / 2, 4)) of them, made on first use.
    static int64_t sharedThreadCountFor(int64_t processors);
    static int64_t sharedThreadCount();
    static std::shared_ptr<JSThread> sharedThread();
    // The next thread of the shared set, in rotation.
    static std::shared_ptr<JSThread> sharedThreadForNextValidator();
    static bool isShared(const std::shared_ptr<JSThread>& thread);

    // The validation layer's part of the library's configuration (`ProcessSettings<Settings>`).
    struct Settings {
        // The wall-clock time one script call may take before it is interrupted (seconds).
        double scriptTimeLimit = 5.0;
    };
    // That of the settings in force.
    static double scriptTimeLimit();
    // Forgets the tables asked of scripts so far (tests that load different bundles).
    static void clearTablesCache();

    TrustedValidator(Token, std::shared_ptr<JSThread> thread, bool ownsThread, Diagnostic onDiag);
    ~TrustedValidator() override;
    TrustedValidator(const TrustedValidator&) = delete;
    TrustedValidator& operator=(const TrustedValidator&) = delete;

    // Plain: readable from any thread.
    const std::shared_ptr<JSThread>& thread() const { return thread_; }
    Diagnostic onDiag() const;
    void setOnDiag(Diagnostic onDiag);
    std::string bundleSource() const;
    SandboxPolicy policy() const { return policy_.load(); }
    int64_t nativeCanvasBatches() const { return nativeCanvasBatches_.load(); }

    // Set up and reuse.
    void reset(std::string_view theme);                      // waited
    void perform(std::function<void()> block);               // posted
    void setAssetResolver(AssetResolver resolver);           // posted
    void setCpuSink(CpuSink sink);                           // posted
    void useNativeModel(bool on);                            // waited
    bool usesNativeModel();                                  // waited
    void setPolicy(SandboxPolicy policy);                    // posted
    void setNativeScrolling(bool on);                        // posted
    void collectGarbage();                                   // posted
    std::optional<std::map<std::string, int64_t>> memoryUsage();  // waited

    // Op batches (waited, metered).
    std::string processOps(std::string_view ops);
    struct Counted {
        std::string ops;
        int64_t nodes = 0;
        bool operator==(const Counted&) const = default;
    };
    Counted processOpsCounted(std::string_view ops);
    RenderBatch processOpsForRenderer(std::string_view ops, const StagedCanvasBatches& canvas, bool typed);
    RenderBatch processBinary(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas, bool typed);

    // Checks and queries.
    std::optional<std::string> validateQuery(std::string_view query);  // waited, metered
    std::string validateListen(std::string_view list);                  // waited, metered
    std::string validatePreventDefault(std::string_view list);          // waited, metered
    std::string validateAnim(std::string_view batch);                   // waited, metered
    std::string rewriteMediaQuery(std::string_view query);              // waited, metered
    std::string setTheme(std::string_view theme);                       // waited
    int64_t nodeCount();                                                // waited
    std::optional<std::string> stopped();                               // waited
    void markLoaded();                                                  // waited
    void warmStylesheets(const std::vector<std::string>& sheets);       // posted

    // The checks the native model asks of the script; on the validator thread only.
    std::string cssSheet(std::string_view sheet) override;
    std::string cssAttr(std::string_view value) override;
    std::optional<std::string> cssProp(std::string_view name, std::string_view value) override;
    std::optional<std::string> cssValue(std::string_view value, std::string_view context) override;
    std::string canvasCmds(std::string_view commandsJSON) override;
    std::optional<std::string> scriptStop() const override { return scriptStop_; }
    int64_t oracleDiagnostics() const override { return oracleDiagnostics_; }

private:
    struct RetiredRuntime;

    // Waits for `body` on the validator thread; `fallback` when the thread has stopped.
    template <typename R, typename F>
    R waited(F&& body, R fallback);
    template <typename R, typename F>
    R metered(F&& body);
    void posted(std::function<void(TrustedValidator&)> block);

    Expected<void, BuildError> build(std::string_view theme, const SandboxResources& resources);
    void registerHostFunctions();
    HostReturn nodeQuery(const std::vector<std::string>& arguments);
    void scriptDiagnostic(const std::vector<std::string>& arguments);

    Expected<JSResult, QuickJSError> bounded(const std::function<Expected<JSResult, QuickJSError>()>& run);
    Expected<JSResult, QuickJSError> callDirect(const std::string& name, const std::vector<std::string>& arguments);
    std::string callOnThread(const std::string& name, const std::vector<std::string>& arguments);
    void diag(std::string_view code, std::string_view message) const;

    std::optional<NativeValidatorTables> currentTables();
    void switchNative(bool on);
    void resetState();
    std::string processOpsOnThread(std::string text);
    RenderBatch renderOnThread(std::string_view ops, const StagedCanvasBatches& canvas, bool typed);
    RenderBatch binaryOnThread(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas, bool typed);
    bool canvasBatchAllowed(int64_t id, const WidgetCanvasBatch& batch);
    std::string restoreIcons(std::string text) const;
    RenderBatch restoreIcons(RenderBatch batch) const;
    static RenderBatch typedBatch(const std::string& text);
    int64_t nodeCountOnThread();

    const std::shared_ptr<JSThread> thread_;
    const bool ownsThread_;
    mutable std::mutex diagLock_;
    Diagnostic onDiag_;
    mutable std::mutex sourceLock_;
    std::string bundleSource_ = "pending";
    std::atomic<SandboxPolicy> policy_{SandboxPolicy::compat};
    std::atomic<int64_t> nativeCanvasBatches_{0};

    // Validator thread only.
    std::unique_ptr<QuickJSContext> js_;
    std::unique_ptr<IconExpander> icons_;
    CpuSink cpuSink_;
    int64_t meterDepth_ = 0;
    std::unique_ptr<NativeValidator> native_;
    std::optional<std::string> scriptStop_;
    int64_t oracleDiagnostics_ = 0;
    bool loaded_ = false;
};

}  // namespace bw
