// A sink that sends every callback of an engine over a connection as one message of the Strandel
// link. A query blocks its caller on the synchronous proxy until the other side answers or the
// connection fails ({"error":"dead"}). Keeps no reference to the connection beyond its proxies.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "ipc/Connection.h"
#include "remote/SandboxRemoteChannel.h"

namespace bw {

class SandboxRemoteSinkProxy : public SandboxRemoteSink {
public:
    explicit SandboxRemoteSinkProxy(const std::shared_ptr<ipc::Connection>& connection);

    BW_ENGINE_TO_HOST_MESSAGES(BW_REMOTE_OVERRIDE)
    BW_ENGINE_TO_HOST_QUERIES(BW_REMOTE_QUERY_OVERRIDE)
    void remoteDisconnected() override {}

protected:
    // What the messages go out through; nothing when the connection has no client interface.
    const std::shared_ptr<ipc::Proxy>& messageProxy() const { return proxy_; }

private:
    void send(std::string_view selector, std::vector<ipc::IpcValue> arguments);

    std::shared_ptr<ipc::Proxy> proxy_;
    std::shared_ptr<ipc::Proxy> synchronous_;
};

}  // namespace bw
