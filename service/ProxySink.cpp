#include "service/ProxySink.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCInterface.h"
#include "remote/StrandelXPCProtocol.h"

namespace bw {

namespace {

namespace Client = StrandelXPCInterface::Client;
using ipc::Blob;
using ipc::IpcValue;

IpcValue canvasValue(const StagedCanvasBatches& canvas) {
    if (canvas.empty()) return IpcValue();
    return IpcValue(Blob(SandboxRemoteCoding::encode(canvas)));
}

}  // namespace

ProxySink::ProxySink(const std::shared_ptr<ipc::Connection>& connection)
    : proxy_(connection->remoteObjectProxy([](ipc::ConnectionError) {})),
      synchronous_(connection->synchronousRemoteObjectProxy([](ipc::ConnectionError) {})) {}

void ProxySink::send(std::string_view selector, std::vector<IpcValue> arguments) {
    if (proxy_) proxy_->send(selector, std::move(arguments));
}

void ProxySink::remoteTaskStarted() { send(Client::taskStarted, {}); }
void ProxySink::remoteTaskCompleted() { send(Client::taskCompleted, {}); }

void ProxySink::remoteOps(const std::string& ops, const StagedCanvasBatches& canvas) {
    send(Client::ops, {IpcValue(ops), canvasValue(canvas)});
}

void ProxySink::remoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) {
    auto [words, strings] = SandboxRemoteCoding::encode(payload);
    send(Client::binaryOps, {IpcValue(Blob(std::move(words))), IpcValue(Blob(std::move(strings))), canvasValue(canvas)});
}

LayoutQueryAnswer ProxySink::remoteQuery(const std::string& query) {
    LayoutQueryAnswer answer{std::string(deadQueryAnswer), std::nullopt};
    if (!synchronous_) return answer;
    synchronous_->call(Client::query, {IpcValue(query)}, [&answer](const ipc::IpcArguments& reply) {
        answer.json = reply.text(0);
        if (auto binary = reply.optionalData(1)) answer.binary = binary->copy();
    });
    return answer;
}

void ProxySink::remoteListen(const std::string& text) { send(Client::listen, {IpcValue(text)}); }
void ProxySink::remotePreventDefault(const std::string& text) { send(Client::preventDefault, {IpcValue(text)}); }
void ProxySink::remoteAnim(const std::string& text) { send(Client::anim, {IpcValue(text)}); }
void ProxySink::remoteRequestsFrame() { send(Client::requestsFrame, {}); }
void ProxySink::remoteLog(const std::string& level, const std::string& text) {
    send(Client::log, {IpcValue(level), IpcValue(text)});
}
void ProxySink::remoteDiag(const std::string& kind, const std::string& detail) {
    send(Client::diag, {IpcValue(kind), IpcValue(detail)});
}
void ProxySink::remoteBridge(const std::string& method, const std::string& argsJson) {
    send(Client::bridge, {IpcValue(method), IpcValue(argsJson)});
}
void ProxySink::remoteCopyText(const std::string& text) { send(Client::copyText, {IpcValue(text)}); }
void ProxySink::remoteRequest(int64_t id, const std::string& data, bool wallet) {
    send(Client::request, {IpcValue(id), IpcValue(data), IpcValue(wallet)});
}
void ProxySink::remoteWallet(int64_t id, const std::vector<uint8_t>& payload) {
    send(Client::wallet, {IpcValue(id), IpcValue(Blob(payload))});
}
void ProxySink::remoteStorage(const std::string& commitJson) { send(Client::storage, {IpcValue(commitJson)}); }
void ProxySink::remoteResizeAnchor(const std::string& anchor) { send(Client::resizeAnchor, {IpcValue(anchor)}); }
void ProxySink::remoteWatchesPublicData(bool watches) { send(Client::watchesPublicData, {IpcValue(watches)}); }
void ProxySink::remoteLoaded() { send(Client::loaded, {}); }
void ProxySink::remoteStats(const SandboxStats& stats) {
    auto values = SandboxRemoteCoding::encode(stats);
    send(Client::stats, {IpcValue(Blob(StrandelXPCInterface::encodeDoubles(values)))});
}
void ProxySink::remoteDied(const std::string& reason) {
    send(Client::died, {IpcValue(reason)});
    // A thread stuck in a built-in past its deadlines never comes back and keeps burning CPU: once
    // its death has gone out, the process that holds it ends, and the client relaunches the service
    // for the widgets that come next.
    if (reason.rfind(hangReasonPrefix, 0) == 0) {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::_Exit(1);
        }).detach();
    }
}

}  // namespace bw
