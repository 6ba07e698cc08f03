#include "service/ProxySink.h"

#include <cstdlib>
#include <memory>
#include <thread>

namespace bw {

void ProxySink::remoteDied(const std::string& reason) {
    SandboxRemoteSinkProxy::remoteDied(reason);
    // A thread stuck in a built-in past its deadlines never comes back and keeps burning CPU: once
    // its death has reached the client's socket, the process that holds it ends, and the client
    // relaunches the service for the widgets that come next. A client that takes nothing for
    // this long is hung, as its connection would judge it.
    if (reason.rfind(hangReasonPrefix, 0) == 0) {
        std::thread([proxy = messageProxy()] {
            if (proxy) proxy->waitUntilSent(ipc::Connection::defaultHungPeerTimeout);
            std::_Exit(1);
        }).detach();
    }
}

}  // namespace bw
