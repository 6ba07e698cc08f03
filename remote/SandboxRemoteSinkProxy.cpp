/*
 * Passes sink messages to a connection through two proxies, one for plain sends and one that waits
 * for a reply; a null proxy turns its calls into no-ops.
 */
#include "remote/SandboxRemoteSinkProxy.h"

namespace bw {

SandboxRemoteSinkProxy::SandboxRemoteSinkProxy(const std::shared_ptr<ipc::Connection>& connection)
    : proxy_(connection->remoteObjectProxy([](ipc::ConnectionError) {})),
      synchronous_(connection->synchronousRemoteObjectProxy([](ipc::ConnectionError) {})) {}

void SandboxRemoteSinkProxy::send(std::string_view selector, std::vector<ipc::IpcValue> arguments) {
    if (proxy_) proxy_->send(selector, std::move(arguments));
}

void SandboxRemoteSinkProxy::ask(std::string_view selector, std::vector<ipc::IpcValue> arguments,
                                 const std::function<void(const ipc::IpcArguments&)>& read) {
    // Without a proxy `read` never runs, so callers cannot count on it.
    if (synchronous_) synchronous_->call(selector, std::move(arguments), read);
}

}  // namespace bw
