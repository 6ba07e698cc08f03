// The Strandel executable's service object: accepts every connection and gives each a session of
// its own with a proxy sink over it. The sandbox verdict is taken per connection (the self-check
// itself is computed once per process); a session refuses to open an engine without it.
//
// Threads: `run` on the process's main thread, which it keeps for the listener's accept loop.
// `shouldAcceptNewConnection` runs where the listener accepts: that loop, or an anonymous
// listener's queue in tests. Each connection's handlers, and so its session's invocations and
// `closeServer`, then run on that connection's delivery queue. `connectionCount` any thread; the
// connection table has a lock of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "ipc/Listener.h"

namespace bw {

class StrandelService : public ipc::ListenerDelegate, public std::enable_shared_from_this<StrandelService> {
public:
    explicit StrandelService(std::shared_ptr<const SandboxResources> resources) : resources_(std::move(resources)) {}

    // The process's entry: the resources given, else the bundle in the service's own resource
    // folder; serves until the client application goes away. Never returns.
    [[noreturn]] static void run(std::shared_ptr<const SandboxResources> resources = nullptr);

    bool requiresSandbox = true;

    bool shouldAcceptNewConnection(ipc::Listener& listener, const std::shared_ptr<ipc::Connection>& connection) override;
    size_t connectionCount();

private:
    const std::shared_ptr<const SandboxResources> resources_;
    std::mutex connectionsLock_;
    std::map<const ipc::Connection*, std::shared_ptr<ipc::Connection>> connections_;
};

}  // namespace bw
