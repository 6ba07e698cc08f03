#include "remote/SandboxRemoteSinkProxy.h"

#include "remote/SandboxRemoteWire.h"
#include "remote/StrandelXPCProtocol.h"

namespace bw {

namespace Client = StrandelXPCInterface::Client;
using ipc::IpcValue;

SandboxRemoteSinkProxy::SandboxRemoteSinkProxy(const std::shared_ptr<ipc::Connection>& connection)
    : proxy_(connection->remoteObjectProxy([](ipc::ConnectionError) {})),
      synchronous_(connection->synchronousRemoteObjectProxy([](ipc::ConnectionError) {})) {}

void SandboxRemoteSinkProxy::send(std::string_view selector, std::vector<IpcValue> arguments) {
    if (proxy_) proxy_->send(selector, std::move(arguments));
}

#define BW_SEND(method, constant, selector, params, names) \
    void SandboxRemoteSinkProxy::method params { send(Client::constant, SandboxRemoteWire::values names); }
BW_ENGINE_TO_HOST_MESSAGES(BW_SEND)
#undef BW_SEND

// A failed link leaves the fallback standing.
#define BW_ASK(method, constant, selector, params, names, Reply, fallback)                                 \
    Reply SandboxRemoteSinkProxy::method params {                                                           \
        Reply answer = fallback;                                                                           \
        if (!synchronous_) return answer;                                                                  \
        synchronous_->call(Client::constant, SandboxRemoteWire::values names,                              \
                           [&answer](const ipc::IpcArguments& reply) {                                     \
                               answer = SandboxRemoteWire::takeReply<Reply>(reply, std::move(answer));     \
                           });                                                                             \
        return answer;                                                                                     \
    }
BW_ENGINE_TO_HOST_QUERIES(BW_ASK)
#undef BW_ASK

}  // namespace bw
