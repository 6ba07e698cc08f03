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

    BW_ENGINE_TO_HOST_MESSAGES(BW_REMOTE_OVERRIDE)
    BW_ENGINE_TO_HOST_QUERIES(BW_REMOTE_QUERY_OVERRIDE)
    void remoteDisconnected() override;

private:
    std::weak_ptr<RemoteSandboxEngine> engine_;
};

}  // namespace bw
