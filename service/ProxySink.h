// The service side's sink: every callback of the engine goes back to the client as one message.
// A query blocks the engine's thread on the synchronous proxy until the client answers or the
// connection fails ({"error":"dead"}). Keeps no reference to the connection beyond its proxies.
#pragma once

#include <memory>

#include "remote/SandboxRemoteChannel.h"
#include "ipc/Connection.h"

namespace bw {

class ProxySink : public SandboxRemoteSink {
public:
    explicit ProxySink(const std::shared_ptr<ipc::Connection>& connection);

    // How the engine watchdog's death of a stuck thread begins.
    static constexpr std::string_view hangReasonPrefix = "Engine hang:";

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
    void remoteDisconnected() override {}

private:
    void send(std::string_view selector, std::vector<ipc::IpcValue> arguments);

    std::shared_ptr<ipc::Proxy> proxy_;
    std::shared_ptr<ipc::Proxy> synchronous_;
};

}  // namespace bw
