#include "remote/StrandelXPCChannel.h"

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "remote/RemoteSandboxEngine.h"
#include "ipc/ServiceBundle.h"
#include "platform/SerialQueue.h"
#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCProtocol.h"

namespace bw {

namespace {

namespace Service = StrandelXPCInterface::Service;
namespace Client = StrandelXPCInterface::Client;
using ipc::Blob;
using ipc::IpcValue;

Blob blob(std::vector<uint8_t> bytes) { return Blob(std::move(bytes)); }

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
        if (invocation.selector == Client::query)
            invocation.reply->send({IpcValue(std::string(deadQueryAnswer)), IpcValue()});
        return;
    }
    deliver(*sink, invocation);
}

void StrandelXPCChannel::Receiver::deliver(SandboxRemoteSink& sink, ipc::Invocation& call) {
    auto& args = call.arguments;
    auto& selector = call.selector;
    auto canvasOf = [&](size_t i) -> std::optional<StagedCanvasBatches> {
        auto data = args.optionalData(i);
        if (!data || data->empty()) return StagedCanvasBatches{};
        return SandboxRemoteCoding::decodeCanvas(data->bytes());
    };
    if (selector == Client::taskStarted) {
        sink.remoteTaskStarted();
    } else if (selector == Client::taskCompleted) {
        sink.remoteTaskCompleted();
    } else if (selector == Client::ops) {
        auto canvas = canvasOf(1);
        if (!canvas) return sink.remoteDiag("protocol-violation", "malformed canvas payload from the engine");
        sink.remoteOps(args.text(0), *canvas);
    } else if (selector == Client::binaryOps) {
        auto payload = SandboxRemoteCoding::decodeBinary(args.data(0).bytes(), args.data(1).bytes());
        auto canvas = payload ? canvasOf(2) : std::nullopt;
        if (!payload || !canvas) return sink.remoteDiag("protocol-violation", "malformed binary ops from the engine");
        sink.remoteBinaryOps(*payload, *canvas);
    } else if (selector == Client::query) {
        auto answer = sink.remoteQuery(args.text(0));
        std::optional<Blob> binary;
        if (answer.binary) binary = Blob(std::move(*answer.binary));
        call.reply->send({IpcValue(std::move(answer.json)), IpcValue(std::move(binary))});
    } else if (selector == Client::listen) {
        sink.remoteListen(args.text(0));
    } else if (selector == Client::preventDefault) {
        sink.remotePreventDefault(args.text(0));
    } else if (selector == Client::anim) {
        sink.remoteAnim(args.text(0));
    } else if (selector == Client::requestsFrame) {
        sink.remoteRequestsFrame();
    } else if (selector == Client::log) {
        sink.remoteLog(args.text(0), args.text(1));
    } else if (selector == Client::diag) {
        sink.remoteDiag(args.text(0), args.text(1));
    } else if (selector == Client::bridge) {
        sink.remoteBridge(args.text(0), args.text(1));
    } else if (selector == Client::copyText) {
        sink.remoteCopyText(args.text(0));
    } else if (selector == Client::request) {
        sink.remoteRequest(args.int64(0), args.text(1), args.boolean(2));
    } else if (selector == Client::wallet) {
        sink.remoteWallet(args.int64(0), args.data(1).copy());
    } else if (selector == Client::storage) {
        sink.remoteStorage(args.text(0));
    } else if (selector == Client::resizeAnchor) {
        sink.remoteResizeAnchor(args.text(0));
    } else if (selector == Client::watchesPublicData) {
        sink.remoteWatchesPublicData(args.boolean(0));
    } else if (selector == Client::loaded) {
        sink.remoteLoaded();
    } else if (selector == Client::stats) {
        auto values = StrandelXPCInterface::decodeDoubles(args.data(0).bytes(), StrandelXPCInterface::maxStatsDoubles);
        auto stats = values ? SandboxRemoteCoding::decodeStats(*values) : std::nullopt;
        if (stats) sink.remoteStats(*stats);
    } else if (selector == Client::died) {
        sink.remoteDied(args.text(0));
    }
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
        proxy_->call(Service::open,
                     {IpcValue(StrandelXPCInterface::encodeFeatures(features_)),
                      IpcValue(std::string(backend_ == QuickJSBackend::boxed ? "boxed" : "native"))},
                     [once, receiver = receiver_, weak](const ipc::IpcArguments& reply) {
                         if (!once->claim()) return;
                         auto refusal = reply.optionalText(0);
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

void StrandelXPCChannel::prewarm(const std::set<std::string>&) { send(Service::prewarm, {}); }

void StrandelXPCChannel::start(const std::string& html, const SandboxConfig& config) {
    send(Service::start, {IpcValue(html), IpcValue(blob(SandboxRemoteCoding::encode(config)))});
}

void StrandelXPCChannel::event(const std::string& json) { send(Service::event, {IpcValue(json)}); }

void StrandelXPCChannel::activationEvent(const std::string& json, int64_t gesture) {
    send(Service::activationEvent, {IpcValue(json), IpcValue(gesture)});
}

void StrandelXPCChannel::frame(double time) { send(Service::frame, {IpcValue(time)}); }

void StrandelXPCChannel::viewport(double innerWidth, double innerHeight, double dpr) {
    send(Service::viewport, {IpcValue(innerWidth), IpcValue(innerHeight), IpcValue(dpr)});
}

void StrandelXPCChannel::resize(const std::string& entriesJson) { send(Service::resize, {IpcValue(entriesJson)}); }

void StrandelXPCChannel::theme(const std::string& theme, const StringMap& params) {
    send(Service::theme, {IpcValue(theme), IpcValue(blob(StrandelXPCInterface::encodeStrings(params)))});
}

void StrandelXPCChannel::contentSafeArea(const WidgetContentSafeArea& area) {
    send(Service::contentSafeArea, {IpcValue(blob(SandboxRemoteCoding::encode(area)))});
}

void StrandelXPCChannel::setData(const WidgetData& data) {
    send(Service::setData, {IpcValue(blob(SandboxRemoteCoding::encode(data)))});
}

void StrandelXPCChannel::setVisible(bool visible) { send(Service::setVisible, {IpcValue(visible)}); }
void StrandelXPCChannel::pressBegan() { send(Service::press, {IpcValue(true)}); }
void StrandelXPCChannel::pressEnded() { send(Service::press, {IpcValue(false)}); }
void StrandelXPCChannel::stop(const std::string& reason) { send(Service::stop, {IpcValue(reason)}); }

void StrandelXPCChannel::answer(int64_t request, const SandboxRemoteOutcome& outcome) {
    send(Service::answer, {IpcValue(request), IpcValue(blob(SandboxRemoteCoding::encode(outcome)))});
}

void StrandelXPCChannel::morph(const std::string& html, std::function<void(bool)> completion) {
    auto once = std::make_shared<Once>();
    auto proxy = connection_->remoteObjectProxy([once, completion](ipc::ConnectionError) {
        if (once->claim()) completion(false);
    });
    if (!proxy) return completion(false);
    proxy->call(Service::morph, {IpcValue(html)}, [once, completion](const ipc::IpcArguments& reply) {
        if (once->claim()) completion(reply.boolean(0));
    });
}

void StrandelXPCChannel::evaluateTrusted(const std::string& source,
                                         std::function<void(std::optional<std::string>)> completion) {
    auto once = std::make_shared<Once>();
    auto proxy = connection_->remoteObjectProxy([once, completion](ipc::ConnectionError) {
        if (once->claim()) completion(std::nullopt);
    });
    if (!proxy) return completion(std::nullopt);
    proxy->call(Service::evaluate, {IpcValue(source)}, [once, completion](const ipc::IpcArguments& reply) {
        if (once->claim()) completion(reply.optionalText(0));
    });
}

void StrandelXPCChannel::collectGarbage() { send(Service::collectGarbage, {}); }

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
