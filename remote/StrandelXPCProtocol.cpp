/*
 * Builds the two tables that describe the link's messages by expanding shared message lists with
 * the row macros below. `service` covers what the client sends and `client` what comes back; each
 * end exports one and sets the other as its remote interface, so both must be built from the same
 * lists.
 */
#include "remote/StrandelXPCProtocol.h"

#include "remote/SandboxRemoteChannel.h"
#include "remote/SandboxRemoteWire.h"

namespace bw::StrandelXPCInterface {

namespace {

using ipc::MethodSignature;

std::string s(std::string_view selector) { return std::string(selector); }

}  // namespace

// The argument kinds are taken from the method's own type, so changing its parameters changes the
// row with it. Each row macro ends in a comma so that the expanded lists join into one
// initializer.
#define BW_SERVICE_SIGNATURE(method, constant, selector, params, names) \
    MethodSignature::message(s(Service::constant), SandboxRemoteWire::kindsOf<&SandboxRemoteChannel::method>()),
#define BW_CLIENT_SIGNATURE(method, constant, selector, params, names) \
    MethodSignature::message(s(Client::constant), SandboxRemoteWire::kindsOf<&SandboxRemoteSink::method>()),
// Two methods share one selector here, and a single bool tells them apart on the wire.
#define BW_FLAG_SIGNATURE(whenTrue, whenFalse, constant, selector) \
    MethodSignature::message(s(Service::constant), SandboxRemoteWire::kinds<void(bool)>()),
// `params` comes with its parentheses, so `void params` spells a function type: `(int)` would give
// `void(int)`. The reply is described in the same way, as the one argument of a function.
#define BW_SERVICE_REPLY_SIGNATURE(method, constant, selector, params, names, Reply, fallback)          \
    MethodSignature::withReply(s(Service::constant), SandboxRemoteWire::kinds<void params>(),          \
                               SandboxRemoteWire::kinds<void(Reply)>()),
#define BW_CLIENT_REPLY_SIGNATURE(method, constant, selector, params, names, Reply, fallback)           \
    MethodSignature::withReply(s(Client::constant), SandboxRemoteWire::kinds<void params>(),           \
                               SandboxRemoteWire::kinds<void(Reply)>()),

std::shared_ptr<const ipc::Interface> service() {
    // Built on the first call, which the language makes safe from several threads, then shared
    // unchanged by every connection.
    static const auto table = ipc::Interface::make(
        "StrandelServiceXPC",
        {
            BW_HOST_TO_ENGINE_MESSAGES(BW_SERVICE_SIGNATURE)
            BW_LINK_OPEN_CALL(BW_SERVICE_REPLY_SIGNATURE)
            BW_HOST_TO_ENGINE_FLAG_MESSAGES(BW_FLAG_SIGNATURE)
            BW_HOST_TO_ENGINE_CALLS(BW_SERVICE_REPLY_SIGNATURE)
        });
    return table;
}

std::shared_ptr<const ipc::Interface> client() {
    static const auto table = ipc::Interface::make(
        "StrandelClientXPC",
        {
            BW_ENGINE_TO_HOST_MESSAGES(BW_CLIENT_SIGNATURE)
            BW_ENGINE_TO_HOST_QUERIES(BW_CLIENT_REPLY_SIGNATURE)
        });
    return table;
}

}  // namespace bw::StrandelXPCInterface
