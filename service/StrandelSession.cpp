/*
 * Holds the server between a connection's open and its end. `open` creates it, `start` takes a
 * reference through `server` and calls it outside the lock, and `closeServer` removes it, after
 * which a start is reported to the sink as coming before the open.
 */
#include "service/StrandelSession.h"

#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCInterface.h"

namespace bw {

StrandelSession::StrandelSession(std::shared_ptr<SandboxRemoteSink> sink, bool sandboxed,
                                 std::shared_ptr<const SandboxResources> resources)
    : sink_(std::move(sink)), sandboxed_(sandboxed), resources_(std::move(resources)) {}

std::shared_ptr<SandboxRemoteServer> StrandelSession::server() {
    std::lock_guard guard(lock_);
    return server_;
}

std::optional<std::string> StrandelSession::open(const std::string& features, const std::string& backend) {
    if (!sandboxed_) return std::string(notSandboxed);
    std::optional<QuickJSBackend> requested;
    if (backend == "native") requested = QuickJSBackend::native;
    if (backend == "boxed") requested = QuickJSBackend::boxed;
    if (!requested) return std::string(unknownBackend);
    std::lock_guard guard(lock_);
    // A repeated open with the same backend succeeds but keeps the running server, and the
    // features it names are ignored; one with another backend is refused.
    if (server_) {
        if (server_->engine()->backend() == *requested) return std::nullopt;
        return std::string(backendAlreadySet);
    }
    server_ = SandboxRemoteServer::create(sink_, StrandelXPCInterface::decodeFeatures(features), resources_, *requested);
    return std::nullopt;
}

void StrandelSession::start(const std::string& html, const SandboxConfig& config) {
    auto server = this->server();
    if (!server) return sink_->remoteDiag("engine-service", "start before open");
    // The client is the more trusted side, but a limit it sends cannot switch the engine's limits off.
    server->start(html, SandboxRemoteCoding::clampedLimits(config));
}

void StrandelSession::unreadableStart(const ipc::IpcArguments& arguments) {
    // Argument 1 is the config, after the html. Only its size is reported, so 12 bytes give
    // "unreadable start config (12 bytes)".
    auto bytes = arguments.data(1).bytes().size();
    sink_->remoteDiag("engine-service", "unreadable start config (" + std::to_string(bytes) + " bytes)");
}

void StrandelSession::closeServer() {
    std::shared_ptr<SandboxRemoteServer> server;
    {
        std::lock_guard guard(lock_);
        // The swap lets just one caller get the server, so interruption followed by invalidation
        // closes it once. The close itself runs outside the lock.
        server.swap(server_);
    }
    if (server) server->close();
}

}  // namespace bw
