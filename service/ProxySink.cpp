#include "service/ProxySink.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace bw {

void ProxySink::remoteDied(const std::string& reason) {
    SandboxRemoteSinkProxy::remoteDied(reason);
    // A thread stuck in a built-in past its deadlines never comes back and keeps burning CPU: once
    // its death has gone out, the process that holds it ends, and the client relaunches the service
    // for the widgets that come next.
    if (reason.rfind(hangReasonPrefix, 0) == 0) {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::_Exit(1);
        }).detach();
    }
}

}  // namespace bw
