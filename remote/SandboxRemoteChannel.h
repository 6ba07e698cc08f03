// The two interfaces between a remote engine and the engine it stands for, in another process
// or behind an in-process loopback: the channel carries the facade's calls out, the sink carries the
// remote engine's callbacks back.
//
// Channel: `attach` exactly once, first, on the thread that creates the facade; every other call on
// the facade's thread, delivered in order, never waiting for the remote engine. `morph` and
// `evaluateTrusted` complete exactly once (false or nothing when the remote end is missing or the
// link fails). An answer for an id the server no longer holds does nothing. `close` is idempotent.
//
// Sink: any thread. `remoteQuery` is synchronous and answers {"error":"dead"} when nobody can.
// `remoteDied` and `remoteDisconnected` may both come, more than once; only the first counts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxEngineDelegate.h"
#include "remote/SandboxRemoteOutcome.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"

namespace bw {

inline constexpr std::string_view deadQueryAnswer = R"({"error":"dead"})";

class SandboxRemoteSink {
public:
    virtual ~SandboxRemoteSink() = default;

    virtual void remoteTaskStarted() = 0;
    virtual void remoteTaskCompleted() = 0;
    virtual void remoteOps(const std::string& ops, const StagedCanvasBatches& canvas) = 0;
    virtual void remoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) = 0;
    virtual LayoutQueryAnswer remoteQuery(const std::string& query) = 0;
    virtual void remoteListen(const std::string& text) = 0;
    virtual void remotePreventDefault(const std::string& text) = 0;
    virtual void remoteAnim(const std::string& text) = 0;
    virtual void remoteRequestsFrame() = 0;
    virtual void remoteLog(const std::string& level, const std::string& text) = 0;
    virtual void remoteDiag(const std::string& kind, const std::string& detail) = 0;
    virtual void remoteBridge(const std::string& method, const std::string& argsJson) = 0;
    virtual void remoteCopyText(const std::string& text) = 0;
    virtual void remoteRequest(int64_t id, const std::string& data, bool wallet) = 0;
    virtual void remoteWallet(int64_t id, const std::vector<uint8_t>& payload) = 0;
    virtual void remoteStorage(const std::string& commitJson) = 0;
    virtual void remoteResizeAnchor(const std::string& anchor) = 0;
    virtual void remoteWatchesPublicData(bool watches) = 0;
    virtual void remoteLoaded() = 0;
    virtual void remoteStats(const SandboxStats& stats) = 0;
    virtual void remoteDied(const std::string& reason) = 0;
    virtual void remoteDisconnected() = 0;
};

class SandboxRemoteChannel {
public:
    virtual ~SandboxRemoteChannel() = default;

    virtual void attach(const std::shared_ptr<SandboxRemoteSink>& sink) = 0;
    virtual void prewarm(const std::set<std::string>& features) = 0;
    virtual void start(const std::string& html, const SandboxConfig& config) = 0;
    virtual void event(const std::string& json) = 0;
    virtual void activationEvent(const std::string& json, int64_t gesture) = 0;
    virtual void frame(double time) = 0;
    virtual void viewport(double innerWidth, double innerHeight, double dpr) = 0;
    virtual void resize(const std::string& entriesJson) = 0;
    virtual void theme(const std::string& theme, const StringMap& params) = 0;
    virtual void contentSafeArea(const WidgetContentSafeArea& area) = 0;
    virtual void setData(const WidgetData& data) = 0;
    virtual void setVisible(bool visible) = 0;
    virtual void pressBegan() = 0;
    virtual void pressEnded() = 0;
    virtual void stop(const std::string& reason) = 0;
    virtual void answer(int64_t request, const SandboxRemoteOutcome& outcome) = 0;
    virtual void morph(const std::string& html, std::function<void(bool)> completion) = 0;
    virtual void evaluateTrusted(const std::string& source,
                                 std::function<void(std::optional<std::string>)> completion) = 0;
    virtual void collectGarbage() = 0;
    virtual void close() = 0;
};

// Makes the channel of a new remote engine for its features and backend.
using SandboxRemoteChannelFactory =
    std::function<std::shared_ptr<SandboxRemoteChannel>(const std::set<std::string>&, QuickJSBackend)>;

}  // namespace bw
