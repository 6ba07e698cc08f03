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

LayoutQueryAnswer SandboxRemoteSinkProxy::remoteQuery(const std::string& query) {
    LayoutQueryAnswer answer{std::string(deadQueryAnswer), std::nullopt};
    if (!synchronous_) return answer;
    synchronous_->call(Client::query, {IpcValue(query)}, [&answer](const ipc::IpcArguments& reply) {
        answer.json = reply.text(0);
        if (auto binary = reply.optionalData(1)) answer.binary = binary->copy();
    });
    return answer;
}

}  // namespace bw
