// The one interface through which an engine reports to its owner. A local engine calls it only on
// its own thread, one call at a time, with no engine lock held; it holds its delegate weakly, so an
// owner keeps its delegate in a shared_ptr and a delegate that has gone away is simply not called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/WidgetRequestCompletion.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/WalletCall.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"

namespace bw {

class SandboxEngine;

// The host's answer to a layout query: the text for the script and an optional binary part that
// the script may fetch once.
struct LayoutQueryAnswer {
    std::string json;
    std::optional<std::vector<uint8_t>> binary;
    bool operator==(const LayoutQueryAnswer&) const = default;
};

class SandboxEngineDelegate {
public:
    virtual ~SandboxEngineDelegate() = default;

    virtual void engineTaskStarted(SandboxEngine&) {}
    virtual void engineTaskCompleted(SandboxEngine&) {}
    virtual void engineOps(SandboxEngine& engine, const std::string& ops) = 0;
    // Default: the canvas placeholders expanded, then `engineOps`.
    virtual void engineOpsWithCanvas(SandboxEngine& engine, const std::string& ops, const StagedCanvasBatches& canvas);
    // Default: decoded with the engine's intern table into op JSON, then `engineOpsWithCanvas`.
    virtual void engineBinaryOps(SandboxEngine& engine, const BinaryOpsPayload& payload,
                                 const StagedCanvasBatches& canvas);
    // Blocks the engine's thread until the host answers; the host bounds its own wait.
    virtual LayoutQueryAnswer engineQuery(SandboxEngine& engine, const std::string& query) = 0;
    virtual void engineListen(SandboxEngine& engine, const std::string& listen) = 0;
    virtual void enginePreventDefault(SandboxEngine& engine, const std::string& registration) = 0;
    virtual void engineRequestsFrame(SandboxEngine& engine) = 0;
    virtual void engineLog(SandboxEngine& engine, const std::string& level, const std::string& text) = 0;
    virtual void engineDiag(SandboxEngine& engine, const std::string& code, const std::string& detail) = 0;
    virtual void engineBridge(SandboxEngine& engine, const std::string& method, const std::string& argsJson) = 0;
    virtual void engineAction(SandboxEngine&, const WidgetAction&) {}
    virtual void engineStorageCommit(SandboxEngine&, const SdkPolicy::StorageCommit&) {}
    virtual void engineResizeAnchor(SandboxEngine&, WidgetResizeAnchor) {}
    virtual void engineWatchesPublicData(SandboxEngine&, bool) {}
    // Defaults: settled as unsupported at once. An owner settles each completion exactly once,
    // from any thread.
    virtual void engineRequest(SandboxEngine& engine, const WidgetRequest& request, WidgetRequestCompletion respond);
    virtual void engineWallet(SandboxEngine& engine, const WalletCall& call, WidgetRequestCompletion respond);
    virtual void engineCopyText(SandboxEngine&, const std::string&) {}
    virtual void engineLoaded(SandboxEngine& engine) = 0;
    virtual void engineStats(SandboxEngine& engine, const SandboxStats& stats) = 0;
    virtual void engineDied(SandboxEngine& engine, const std::string& reason) = 0;
    virtual void engineAnim(SandboxEngine&, const std::string&) {}
};

}  // namespace bw
