// The service side's sink: every callback of the engine goes back to the client as one message;
// a death by hang also ends the service process once it has gone out.
#pragma once

#include <memory>

#include "remote/SandboxRemoteSinkProxy.h"

namespace bw {

class ProxySink : public SandboxRemoteSinkProxy {
public:
    using SandboxRemoteSinkProxy::SandboxRemoteSinkProxy;

    // How the engine watchdog's death of a stuck thread begins.
    static constexpr std::string_view hangReasonPrefix = "Engine hang:";

    void remoteDied(const std::string& reason) override;
};

}  // namespace bw
