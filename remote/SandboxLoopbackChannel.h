// A channel to a server in the same process: no coding, no second process. The facade owns the
// channel, the channel the server, the server the inner engine and the sink; the sink refers back
// to the facade without owning it. No lock: the facade attaches in its initialiser and makes every
// other call from its own thread.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "remote/SandboxLoopbackChannelBase.h"
#include "remote/SandboxRemoteServer.h"

namespace bw {

class SandboxLoopbackChannel : public SandboxLoopbackChannelBase {
public:
    SandboxLoopbackChannel(std::set<std::string> features, std::shared_ptr<const SandboxResources> resources,
                           QuickJSBackend backend);
    ~SandboxLoopbackChannel() override;

    // The inner engine, between attach and close.
    std::shared_ptr<LocalSandboxEngine> serverEngine() const { return server_ ? server_->engine() : nullptr; }

    void attach(const std::shared_ptr<SandboxRemoteSink>& sink) override;
    void close() override;

protected:
    SandboxRemoteServer* target() const override { return server_.get(); }

private:

    std::shared_ptr<SandboxRemoteServer> server_;
    const std::set<std::string> features_;
    const std::shared_ptr<const SandboxResources> resources_;
    const QuickJSBackend backend_;
};

}  // namespace bw
