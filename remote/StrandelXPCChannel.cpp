#include "remote/StrandelXPCChannel.h"

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "remote/RemoteSandboxEngine.h"
#include "ipc/ServiceBundle.h"
#include "platform/SerialQueue.h"
#include "remote/SandboxRemoteCoding.h"
#include "remote/SandboxRemoteWire.h"
#include "remote/StrandelXPCProtocol.h"

namespace bw {

namespace {

namespace Service = StrandelXPCInterface::Service;
namespace Client = StrandelXPCInterface::Client;
using ipc::IpcValue;

// Open time-outs of every channel run here; a work item outlives its channel harmlessly.
SerialQueue& timeoutQueue() {
    static SerialQueue* queue = new SerialQueue("bw.strandel.open-timeout", QualityOfService::utility);
    return *queue;
}

}  // namespace

// Receiver.

bool StrandelXPCChannel::Receiver::bind(const std::shared_ptr<SandboxRemoteSink>& sink) {
    std::lock_guard guard(lock_);
    if (gone_) return false;
    sink_ = sink;
    return true;
}

void StrandelXPCChannel::Receiver::markGone(std::optional<std::string> reason) {
    std::shared_ptr<SandboxRemoteSink> sink;
    {
        std::lock_guard guard(lock_);
        if (!gone_) sink = sink_.lock();
        gone_ = true;
    }
    if (!sink) return;
    if (reason) {
        sink->remoteDied(*reason);
    } else {
        sink->remoteDisconnected();
    }
}

std::shared_ptr<SandboxRemoteSink> StrandelXPCChannel::Receiver::deliverable() {
    std::lock_guard guard(lock_);
    return gone_ ? nullptr : sink_.lock();
}

void StrandelXPCChannel::Receiver::invoke(ipc::Invocation& invocation) {
    auto sink = deliverable();
    if (!sink) {
#define BW_ANSWER_NOBODY(method, constant, selector_, params, names, Reply, fallback) \
    if (invocation.selector == Client::constant) invocation.reply->send(SandboxRemoteWire::reply<Reply>(fallback));
        BW_ENGINE_TO_HOST_QUERIES(BW_ANSWER_NOBODY)
#undef BW_ANSWER_NOBODY
        return;
    }
    deliver(*sink, invocation);
}

void StrandelXPCChannel::Receiver::deliver(SandboxRemoteSink& sink, ipc::Invocation& call) {
    auto& selector = call.selector;
#define BW_ANSWER(method, constant, selector_, params, names, Reply, fallback)                               \
    if (selector == Client::constant) {                                                                     \
        auto arguments = SandboxRemoteWire::decodeAs<void params>(call.arguments);                          \
        if (!arguments) return call.reply->send(SandboxRemoteWire::reply<Reply>(fallback));                  \
        auto answer = std::apply([&](auto&... a) { return sink.method(a...); }, *arguments);                \
        return call.reply->send(SandboxRemoteWire::reply<Reply>(std::move(answer)));                         \
    }
    BW_ENGINE_TO_HOST_QUERIES(BW_ANSWER)
#undef BW_ANSWER
#define BW_DELIVER(method, constant, selector_, params, names)                                        \
    if (selector == Client::constant) {                                                               \
        auto arguments = SandboxRemoteWire::decode<&SandboxRemoteSink::method>(call.arguments);        \
        if (!arguments) return malformed(sink, selector);                                             \
        return std::apply([&](auto&... a) { sink.method(a...); }, *arguments);                        \
    }
    BW_ENGINE_TO_HOST_MESSAGES(BW_DELIVER)
#undef BW_DELIVER
}

// Batches whose records do not decode are reported; other malformed messages are dropped.
void StrandelXPCChannel::Receiver::malformed(SandboxRemoteSink& sink, std::string_view selector) {
    if (selector == Client::ops) sink.remoteDiag("protocol-violation", "malformed canvas payload from the engine");
    if (selector == Client::binaryOps) sink.remoteDiag("protocol-violation", "malformed binary ops from the engine");
}

// Channel.

StrandelXPCChannel::StrandelXPCChannel(std::shared_ptr<ipc::Connection> connection, std::set<std::string> features,
                                       QuickJSBackend backend, double openTimeout)
    : connection_(std::move(connection)),
      receiver_(std::make_shared<Receiver>()),
      features_(std::move(features)),
      backend_(backend),
      openTimeout_(openTimeout) {
    connection_->setRemoteInterface(StrandelXPCInterface::service());
    connection_->setExportedInterface(StrandelXPCInterface::client());
    connection_->setExportedObject(receiver_);
    std::weak_ptr<ipc::Connection> weak = connection_;
    connection_->setInterruptionHandler([receiver = receiver_, weak] {
        receiver->markGone(std::nullopt);
        if (auto connection = weak.lock()) connection->invalidate();  // a channel never reconnects
    });
    connection_->setInvalidationHandler([receiver = receiver_] { receiver->markGone(std::nullopt); });
    connection_->resume();
    proxy_ = connection_->remoteObjectProxy([receiver = receiver_](ipc::ConnectionError) { receiver->markGone(std::nullopt); });
}

StrandelXPCChannel::~StrandelXPCChannel() { connection_->invalidate(); }

void StrandelXPCChannel::attach(const std::shared_ptr<SandboxRemoteSink>& sink) {
    if (!receiver_->bind(sink)) return sink->remoteDisconnected();
    auto once = std::make_shared<Once>();
    std::weak_ptr<ipc::Connection> weak = connection_;
    if (proxy_) {
        std::string backend = backend_ == QuickJSBackend::boxed ? "boxed" : "native";
        proxy_->call(Service::open, SandboxRemoteWire::values(StrandelXPCInterface::encodeFeatures(features_), backend),
                     [once, receiver = receiver_, weak](const ipc::IpcArguments& reply) {
                         if (!once->claim()) return;
                         auto refusal = SandboxRemoteWire::takeReply<std::optional<std::string>>(reply, std::nullopt);
                         if (!refusal) return;
                         receiver->markGone(*refusal);
                         if (auto connection = weak.lock()) connection->invalidate();
                     });
    }
    timeoutQueue().after(openTimeout_, [once, receiver = receiver_, weak] {
        if (!once->claim()) return;
        receiver->markGone(std::nullopt);
        if (auto connection = weak.lock()) connection->invalidate();
    });
}

void StrandelXPCChannel::send(std::string_view selector, std::vector<IpcValue> arguments) {
    if (proxy_) proxy_->send(selector, std::move(arguments));
}

#define BW_SEND(method, constant, selector, params, names) \
    void StrandelXPCChannel::method params { send(Service::constant, SandboxRemoteWire::values names); }
BW_HOST_TO_ENGINE_MESSAGES(BW_SEND)
#undef BW_SEND

#define BW_SEND_FLAG(whenTrue, whenFalse, constant, selector)                                     \
    void StrandelXPCChannel::whenTrue() { send(Service::constant, SandboxRemoteWire::values(true)); } \
    void StrandelXPCChannel::whenFalse() { send(Service::constant, SandboxRemoteWire::values(false)); }
BW_HOST_TO_ENGINE_FLAG_MESSAGES(BW_SEND_FLAG)
#undef BW_SEND_FLAG

// Each call has a proxy of its own, so a failure of the link completes it with the fallback.
template <typename Reply>
void StrandelXPCChannel::call(std::string_view selector, std::vector<IpcValue> arguments, Reply fallback,
                              std::function<void(Reply)> completion) {
    auto once = std::make_shared<Once>();
    auto proxy = connection_->remoteObjectProxy([once, completion, fallback](ipc::ConnectionError) {
        if (once->claim()) completion(fallback);
    });
    if (!proxy) return completion(std::move(fallback));
    proxy->call(selector, std::move(arguments), [once, completion, fallback](const ipc::IpcArguments& reply) {
        if (once->claim()) completion(SandboxRemoteWire::takeReply<Reply>(reply, fallback));
    });
}

#define BW_CALL(method, constant, selector, params, names, Reply, fallback)                             \
    void StrandelXPCChannel::method BW_WITH_COMPLETION(Reply, params) {                                 \
        call<Reply>(Service::constant, SandboxRemoteWire::values names, fallback, std::move(completion)); \
    }
BW_HOST_TO_ENGINE_CALLS(BW_CALL)
#undef BW_CALL

void StrandelXPCChannel::close() { connection_->invalidate(); }

namespace StrandelXPC {

std::optional<std::string> embeddedServiceName(const std::filesystem::path& applicationDirectory) {
    auto bundle = ipc::ServiceBundle::open(applicationDirectory / "Contents" / "XPCServices" /
                                           std::string(StrandelXPCInterface::bundleName));
    if (!bundle) return std::nullopt;
    return bundle->bundleIdentifier;
}

bool install(std::optional<std::string> serviceName) {
    if (!serviceName) return false;
    SandboxEngineRoute::setRemoteFactory(RemoteSandboxEngine::factory(
        [name = *serviceName](const std::set<std::string>& features, QuickJSBackend backend) {
            return std::make_shared<StrandelXPCChannel>(ipc::Connection::makeWithServiceName(name), features, backend);
        }));
    return true;
}

}  // namespace StrandelXPC

}  // namespace bw
