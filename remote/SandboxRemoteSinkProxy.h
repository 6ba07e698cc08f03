// A sink that sends every callback of an engine over a connection as one message of the Strandel
// link. A query blocks its caller on the synchronous proxy until the other side answers or the
// connection fails ({"error":"dead"}). Keeps no reference to the connection beyond its proxies.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "ipc/Connection.h"
#include "remote/SandboxRemoteSenders.h"

namespace bw {

class SandboxRemoteSinkProxy : public SandboxRemoteSinkSender {
public:
    explicit SandboxRemoteSinkProxy(const std::shared_ptr<ipc::Connection>& connection);

    void remoteDisconnected() override {}

protected:
    // What the messages go out through; nothing when the connection has no client interface.
    const std::shared_ptr<ipc::Proxy>& messageProxy() const { return proxy_; }

    void send(std::string_view selector, std::vector<ipc::IpcValue> arguments) override;
    // On the synchronous proxy; a failed link leaves `read` uncalled.
    void ask(std::string_view selector, std::vector<ipc::IpcValue> arguments,
             const std::function<void(const ipc::IpcArguments&)>& read) override;

private:

    std::shared_ptr<ipc::Proxy> proxy_;
    std::shared_ptr<ipc::Proxy> synchronous_;
};

}  // namespace bw
