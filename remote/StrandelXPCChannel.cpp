/*
 * Connects a sink in this process to an engine in another: the constructor wires and starts the
 * connection, `attach` binds the sink and sends the open, then one shared proxy carries plain
 * messages while a call that wants a reply gets a proxy of its own. The connection's callbacks
 * hold the receiver strongly and the connection weakly, so they can report an end without keeping
 * the connection alive. A refusal, a time-out or an interruption goes through `markGone` before
 * the connection is invalidated.
 */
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
using ipc::IpcValue;

// Open time-outs of every channel run here; a work item outlives its channel harmlessly.
SerialQueue& timeoutQueue() {
    // Never deleted, so a timer that fires while the process exits does not meet a destroyed
    // queue.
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

// An end that comes before `bind` finds no sink to tell; the flag it leaves makes `bind` return
// false, and `attach` then reports the end itself. The sink is called after the lock is released,
// since the lock is not recursive and a sink may come back into the receiver.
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
    // The strong reference keeps the sink alive until the delivery returns, even if its owner lets
    // go meanwhile.
    auto sink = deliverable();
    if (!sink) return answerNobody(invocation);
    deliver(*sink, invocation);
}

// Channel.

StrandelXPCChannel::StrandelXPCChannel(std::shared_ptr<ipc::Connection> connection, std::set<std::string> features,
                                       QuickJSBackend backend, double openTimeout)
    : connection_(std::move(connection)),
      receiver_(std::make_shared<Receiver>()),
      features_(std::move(features)),
      backend_(backend),
      openTimeout_(openTimeout) {
    // Interfaces, exported object and handlers must be in place before `resume`, because messages
    // and ends can arrive from then on.
    connection_->setRemoteInterface(StrandelXPCInterface::service());
    connection_->setExportedInterface(StrandelXPCInterface::client());
    connection_->setExportedObject(receiver_);
    // The connection owns its handlers, so a strong reference to it in one of them would be a
    // cycle that never frees it.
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
    // Shared by the open's reply and the timer, so whichever comes first decides: an accepted open
    // makes the timer do nothing, and a reply after the time-out is ignored.
    auto once = std::make_shared<Once>();
    std::weak_ptr<ipc::Connection> weak = connection_;
    if (proxy_) {
        std::string backend = backend_ == QuickJSBackend::boxed ? "boxed" : "native";
        proxy_->call(Service::open, SandboxRemoteWire::values(StrandelXPCInterface::encodeFeatures(features_), backend),
                     [once, receiver = receiver_, weak](const ipc::IpcArguments& reply) {
                         if (!once->claim()) return;
                         auto refusal = SandboxRemoteWire::takeReply<std::optional<std::string>>(reply, std::nullopt);
                         // No refusal sentence means the open succeeded.
                         if (!refusal) return;
                         // Must precede `invalidate`: if the invalidation handler marked the end
                         // first, the sink would hear a plain disconnect and lose the reason.
                         receiver->markGone(*refusal);
                         if (auto connection = weak.lock()) connection->invalidate();
                     });
    }
    // Armed even without a proxy, so a sink whose open could not be sent still hears of the end,
    // after 15 seconds by default.
    timeoutQueue().after(openTimeout_, [once, receiver = receiver_, weak] {
        if (!once->claim()) return;
        receiver->markGone(std::nullopt);
        if (auto connection = weak.lock()) connection->invalidate();
    });
}

void StrandelXPCChannel::send(std::string_view selector, std::vector<IpcValue> arguments) {
    if (proxy_) proxy_->send(selector, std::move(arguments));
}

// `read` runs once, with the reply or with null when none can come. The proxy is made per call
// because its error handler must complete this very call, which the handler of the shared `proxy_`
// cannot do. The pointer is good only during `read`.
void StrandelXPCChannel::call(std::string_view selector, std::vector<IpcValue> arguments,
                              std::function<void(const ipc::IpcArguments*)> read) {
    auto once = std::make_shared<Once>();
    auto proxy = connection_->remoteObjectProxy([once, read](ipc::ConnectionError) {
        if (once->claim()) read(nullptr);
    });
    if (!proxy) return read(nullptr);
    proxy->call(selector, std::move(arguments), [once, read](const ipc::IpcArguments& reply) {
        if (once->claim()) read(&reply);
    });
}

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
    // The name is copied into the factory, which opens a new connection for each engine it is
    // asked for. Without a name the factory set earlier stays.
    SandboxEngineRoute::setRemoteFactory(RemoteSandboxEngine::factory(
        [name = *serviceName](const std::set<std::string>& features, QuickJSBackend backend) {
            return std::make_shared<StrandelXPCChannel>(ipc::Connection::makeWithServiceName(name), features, backend);
        }));
    return true;
}

}  // namespace StrandelXPC

}  // namespace bw
