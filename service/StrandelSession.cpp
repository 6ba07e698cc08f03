#include "service/StrandelSession.h"

#include "remote/SandboxRemoteCoding.h"
#include "remote/SandboxRemoteWire.h"
#include "remote/StrandelXPCInterface.h"
#include "remote/StrandelXPCProtocol.h"

namespace bw {

namespace {

namespace Service = StrandelXPCInterface::Service;

}  // namespace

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
    if (server_) {
        if (server_->engine()->backend() == *requested) return std::nullopt;
        return std::string(backendAlreadySet);
    }
    server_ = SandboxRemoteServer::create(sink_, StrandelXPCInterface::decodeFeatures(features), resources_, *requested);
    return std::nullopt;
}

void StrandelSession::start(const std::string& html, std::span<const uint8_t> bytes) {
    auto config = SandboxRemoteCoding::decodeConfig(bytes);
    if (!config) {
        sink_->remoteDiag("engine-service", "unreadable start config (" + std::to_string(bytes.size()) + " bytes)");
        return;
    }
    auto server = this->server();
    if (!server) return sink_->remoteDiag("engine-service", "start before open");
    // The client is the more trusted side, but a limit it sends cannot switch the engine's limits off.
    server->start(html, SandboxRemoteCoding::clampedLimits(std::move(*config)));
}

void StrandelSession::closeServer() {
    std::shared_ptr<SandboxRemoteServer> server;
    {
        std::lock_guard guard(lock_);
        server.swap(server_);
    }
    if (server) server->close();
}

void StrandelSession::invoke(ipc::Invocation& call) {
    auto& args = call.arguments;
    auto& selector = call.selector;
#define BW_OPEN(method, constant, selector_, params, names, Reply, fallback)                        \
    if (selector == Service::constant) {                                                            \
        auto arguments = SandboxRemoteWire::decodeAs<void params>(args);                            \
        Reply answer = fallback;                                                                    \
        if (arguments) answer = std::apply([&](auto&... a) { return method(a...); }, *arguments);    \
        return call.reply->send(SandboxRemoteWire::reply<Reply>(std::move(answer)));                 \
    }
    BW_LINK_OPEN_CALL(BW_OPEN)
#undef BW_OPEN
    if (selector == Service::start) return start(args.text(0), args.data(1).bytes());

    auto server = this->server();
#define BW_DELIVER_FLAG(whenTrue, whenFalse, constant, selector_)                          \
    if (selector == Service::constant) {                                                   \
        auto flag = SandboxRemoteWire::decodeAs<void(bool)>(args);                         \
        if (server && flag) std::get<0>(*flag) ? server->whenTrue() : server->whenFalse(); \
        return;                                                                            \
    }
    BW_HOST_TO_ENGINE_FLAG_MESSAGES(BW_DELIVER_FLAG)
#undef BW_DELIVER_FLAG
    // Without a server a call is answered with its fallback at once.
#define BW_DELIVER_CALL(method, constant, selector_, params, names, Reply, fallback)                           \
    if (selector == Service::constant) {                                                                       \
        auto arguments = SandboxRemoteWire::decodeAs<void params>(args);                                       \
        if (!server || !arguments) return call.reply->send(SandboxRemoteWire::reply<Reply>(fallback));         \
        return std::apply(                                                                                     \
            [&](auto&... a) {                                                                                  \
                server->method(a..., [reply = call.reply](Reply answer) {                                      \
                    reply->send(SandboxRemoteWire::reply<Reply>(std::move(answer)));                           \
                });                                                                                            \
            },                                                                                                 \
            *arguments);                                                                                       \
    }
    BW_HOST_TO_ENGINE_CALLS(BW_DELIVER_CALL)
#undef BW_DELIVER_CALL
    // Records that do not decode drop their message, whether or not a server exists.
#define BW_DELIVER(method, constant, selector_, params, names)                                        \
    if (selector == Service::constant) {                                                              \
        auto arguments = SandboxRemoteWire::decode<&SandboxRemoteChannel::method>(args);               \
        if (arguments && server) std::apply([&](auto&... a) { server->method(a...); }, *arguments);   \
        return;                                                                                       \
    }
    BW_HOST_TO_ENGINE_MESSAGES(BW_DELIVER)
#undef BW_DELIVER
}

}  // namespace bw
