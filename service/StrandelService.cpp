/*
 * Accepts connections and pairs each with a session and a sink that sends back over the same
 * connection. The table keeps a connection alive until its invalidation handler removes it, and
 * that handler closes the session's server first.
 */
#include "service/StrandelService.h"

#include <cstdlib>

#include "ipc/SandboxSelfCheck.h"
#include "remote/StrandelXPCProtocol.h"
#include "service/ProxySink.h"
#include "service/StrandelSession.h"

namespace bw {

void StrandelService::run(std::shared_ptr<const SandboxResources> resources) {
    if (!resources) resources = SandboxResources::shared();
    // Must be owned by a shared pointer, since `weak_from_this` gives the connection handlers
    // their way back to the table.
    auto service = std::make_shared<StrandelService>(std::move(resources));
    auto listener = ipc::Listener::service();
    listener->setDelegate(service);
    listener->resume();
    std::exit(1);
}

bool StrandelService::shouldAcceptNewConnection(ipc::Listener&, const std::shared_ptr<ipc::Connection>& connection) {
    connection->setExportedInterface(StrandelXPCInterface::service());
    connection->setRemoteInterface(StrandelXPCInterface::client());
    // An unsandboxed process still accepts the connection; the verdict goes to the session, whose
    // `open` then answers with a refusal the client can read.
    bool sandboxed = requiresSandbox ? ipc::SandboxSelfCheck::isSandboxed() : true;
    auto session = std::make_shared<StrandelSession>(std::make_shared<ProxySink>(connection), sandboxed, resources_);
    connection->setExportedObject(session);
    {
        // Entered before `resume`, so a connection that ends at once still finds its entry to
        // erase.
        std::lock_guard guard(connectionsLock_);
        connections_[connection.get()] = connection;
    }
    std::weak_ptr<StrandelSession> weakSession = session;
    std::weak_ptr<StrandelService> weakService = weak_from_this();
    // Serves only as the table's key and is never dereferenced.
    const ipc::Connection* key = connection.get();
    connection->setInvalidationHandler([weakSession, weakService, key] {
        if (auto session = weakSession.lock()) session->closeServer();
        if (auto service = weakService.lock()) {
            std::lock_guard guard(service->connectionsLock_);
            service->connections_.erase(key);
        }
    });
    // Closes the server but leaves the table entry to the invalidation handler.
    connection->setInterruptionHandler([weakSession] {
        if (auto session = weakSession.lock()) session->closeServer();
    });
    connection->resume();
    return true;
}

size_t StrandelService::connectionCount() {
    std::lock_guard guard(connectionsLock_);
    return connections_.size();
}

}  // namespace bw
