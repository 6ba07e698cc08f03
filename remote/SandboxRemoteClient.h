// The sink of a remote engine: whatever transport delivers the far engine's callbacks calls this on
// its own thread, and each callback goes to the remote engine, which moves it to its own thread.
// Holds the engine without owning it: once it is gone every callback is dropped and a query is
// answered dead.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "remote/SandboxRemoteChannel.h"
#include "WidgetSandbox/protocol/WalletCall.h"

namespace bw {

class RemoteSandboxEngine;

class SandboxRemoteClient : public SandboxRemoteSink {
public:
    explicit SandboxRemoteClient(const std::shared_ptr<RemoteSandboxEngine>& engine) : engine_(engine) {}

    static constexpr size_t maxWalletBytes = 1'048'576;
    // A wallet call coded as the argument list of a widget's "wallet" bridge call, or none.
    static std::optional<WalletCall> decodeWallet(std::span<const uint8_t> blob);

    void remoteTaskStarted() override;
    void remoteTaskCompleted() override;
    void remoteOps(const std::string& ops, const StagedCanvasBatches& canvas) override;
    void remoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) override;
    LayoutQueryAnswer remoteQuery(const std::string& query) override;
    void remoteListen(const std::string& text) override;
    void remotePreventDefault(const std::string& text) override;
    void remoteAnim(const std::string& text) override;
    void remoteRequestsFrame() override;
    void remoteLog(const std::string& level, const std::string& text) override;
    void remoteDiag(const std::string& kind, const std::string& detail) override;
    void remoteBridge(const std::string& method, const std::string& argsJson) override;
    void remoteCopyText(const std::string& text) override;
    void remoteRequest(int64_t id, const std::string& data, bool wallet) override;
    void remoteWallet(int64_t id, const std::vector<uint8_t>& payload) override;
    void remoteStorage(const std::string& commitJson) override;
    void remoteResizeAnchor(const std::string& anchor) override;
    void remoteWatchesPublicData(bool watches) override;
    void remoteLoaded() override;
    void remoteStats(const SandboxStats& stats) override;
    void remoteDied(const std::string& reason) override;
    void remoteDisconnected() override;

private:
    std::weak_ptr<RemoteSandboxEngine> engine_;
};

}  // namespace bw
