#include "remote/StrandelXPCProtocol.h"

#include "remote/SandboxRemoteChannel.h"
#include "remote/SandboxRemoteWire.h"

namespace bw::StrandelXPCInterface {

namespace {

using ipc::MethodSignature;
namespace Arg = ipc::Arg;

std::string s(std::string_view selector) { return std::string(selector); }

}  // namespace

#define BW_SERVICE_SIGNATURE(method, constant, selector, params, names) \
    MethodSignature::message(s(Service::constant), SandboxRemoteWire::kindsOf<&SandboxRemoteChannel::method>()),
#define BW_CLIENT_SIGNATURE(method, constant, selector, params, names) \
    MethodSignature::message(s(Client::constant), SandboxRemoteWire::kindsOf<&SandboxRemoteSink::method>()),

std::shared_ptr<const ipc::Interface> service() {
    static const auto table = ipc::Interface::make(
        "StrandelServiceXPC",
        {
            BW_HOST_TO_ENGINE_MESSAGES(BW_SERVICE_SIGNATURE)
            MethodSignature::withReply(s(Service::open), {Arg::text, Arg::text}, {Arg::optionalText}),
            MethodSignature::message(s(Service::press), {Arg::boolean}),
            MethodSignature::withReply(s(Service::morph), {Arg::text}, {Arg::boolean}),
            MethodSignature::withReply(s(Service::evaluate), {Arg::text}, {Arg::optionalText}),
        });
    return table;
}

std::shared_ptr<const ipc::Interface> client() {
    static const auto table = ipc::Interface::make(
        "StrandelClientXPC",
        {
            BW_ENGINE_TO_HOST_MESSAGES(BW_CLIENT_SIGNATURE)
            MethodSignature::withReply(s(Client::query), {Arg::text}, {Arg::text, Arg::optionalData}),
        });
    return table;
}

}  // namespace bw::StrandelXPCInterface
