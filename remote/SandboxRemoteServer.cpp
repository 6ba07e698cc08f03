#include "remote/SandboxRemoteServer.h"

#include <vector>

#include "remote/SandboxRemoteCoding.h"

namespace bw {

namespace {

WidgetRequestOutcome settlement(const SandboxRemoteOutcome& outcome) {
    if (auto answer = std::get_if<SandboxRemoteOutcome::Answer>(&outcome.value))
        return {WidgetRequestAnswer{answer->text}};
    if (auto failure = std::get_if<WidgetRequestFailure>(&outcome.value)) return {*failure};
    return WidgetRequestOutcome::unsupported();
}

}  // namespace

std::shared_ptr<SandboxRemoteServer> SandboxRemoteServer::create(std::shared_ptr<SandboxRemoteSink> sink,
                                                                 std::set<std::string> features,
                                                                 std::shared_ptr<const SandboxResources> resources,
                                                                 QuickJSBackend backend) {
    auto engine = LocalSandboxEngine::create(std::move(resources), std::move(features), backend);
    auto server = std::make_shared<SandboxRemoteServer>(Passkey{}, std::move(sink), engine);
    engine->setDelegate(server);
    return server;
}

SandboxRemoteServer::SandboxRemoteServer(Passkey, std::shared_ptr<SandboxRemoteSink> sink,
                                         std::shared_ptr<LocalSandboxEngine> engine)
    : sink_(std::move(sink)), engine_(std::move(engine)) {}

std::shared_ptr<SandboxRemoteSink> SandboxRemoteServer::liveSink() {
    std::lock_guard guard(lock_);
    return closed_ ? nullptr : sink_;
}

void SandboxRemoteServer::answer(int64_t request, const SandboxRemoteOutcome& outcome) {
    std::optional<WidgetRequestCompletion> completion;
    {
        std::lock_guard guard(lock_);
        auto found = pending_.find(request);
        if (found == pending_.end()) return;
        completion = std::move(found->second);
        pending_.erase(found);
    }
    completion->settle(settlement(outcome));
}

void SandboxRemoteServer::close() {
    std::map<int64_t, WidgetRequestCompletion> taken;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        taken.swap(pending_);
    }
    for (auto& [id, completion] : taken) completion.settle(WidgetRequestOutcome::unsupported());
    engine_->terminate();
}

std::optional<int64_t> SandboxRemoteServer::file(WidgetRequestCompletion respond) {
    {
        std::lock_guard guard(lock_);
        if (!closed_) {
            int64_t id = ++nextRequest_;
            pending_.emplace(id, std::move(respond));
            return id;
        }
    }
    respond.settle(WidgetRequestOutcome::unsupported());
    return std::nullopt;
}

std::string SandboxRemoteServer::storageJSON(const SdkPolicy::StorageCommit& commit) {
    auto area = [](const StringMap& map) {
        JSONObject object;
        for (auto& [key, value] : map) object.setValue(JSONValue::string(value), key);
        return JSONValue::object(std::move(object));
    };
    JSONObject object;
    if (commit.local) object.setValue(area(*commit.local), "local");
    if (commit.session) object.setValue(area(*commit.session), "session");
    return JSONValue::object(std::move(object)).jsonText();
}

void SandboxRemoteServer::engineTaskStarted(SandboxEngine&) {
    if (auto sink = liveSink()) sink->remoteTaskStarted();
}

void SandboxRemoteServer::engineTaskCompleted(SandboxEngine&) {
    if (auto sink = liveSink()) sink->remoteTaskCompleted();
}

void SandboxRemoteServer::engineOps(SandboxEngine&, const std::string& ops) {
    if (auto sink = liveSink()) sink->remoteOps(ops, {});
}

void SandboxRemoteServer::engineOpsWithCanvas(SandboxEngine&, const std::string& ops,
                                              const StagedCanvasBatches& canvas) {
    if (auto sink = liveSink()) sink->remoteOps(ops, canvas);
}

void SandboxRemoteServer::engineBinaryOps(SandboxEngine&, const BinaryOpsPayload& payload,
                                          const StagedCanvasBatches& canvas) {
    if (auto sink = liveSink()) sink->remoteBinaryOps(payload, canvas);
}

LayoutQueryAnswer SandboxRemoteServer::engineQuery(SandboxEngine&, const std::string& query) {
    if (auto sink = liveSink()) return sink->remoteQuery(query);
    return {std::string(deadQueryAnswer), std::nullopt};
}

void SandboxRemoteServer::engineListen(SandboxEngine&, const std::string& listen) {
    if (auto sink = liveSink()) sink->remoteListen(listen);
}

void SandboxRemoteServer::enginePreventDefault(SandboxEngine&, const std::string& registration) {
    if (auto sink = liveSink()) sink->remotePreventDefault(registration);
}

void SandboxRemoteServer::engineRequestsFrame(SandboxEngine&) {
    if (auto sink = liveSink()) sink->remoteRequestsFrame();
}

void SandboxRemoteServer::engineLog(SandboxEngine&, const std::string& level, const std::string& text) {
    if (auto sink = liveSink()) sink->remoteLog(level, text);
}

void SandboxRemoteServer::engineDiag(SandboxEngine&, const std::string& code, const std::string& detail) {
    if (auto sink = liveSink()) sink->remoteDiag(code, detail);
}

void SandboxRemoteServer::engineBridge(SandboxEngine&, const std::string& method, const std::string& argsJson) {
    if (auto sink = liveSink()) sink->remoteBridge(method, argsJson);
}

void SandboxRemoteServer::engineStorageCommit(SandboxEngine&, const SdkPolicy::StorageCommit& commit) {
    if (auto sink = liveSink()) sink->remoteStorage(storageJSON(commit));
}

void SandboxRemoteServer::engineResizeAnchor(SandboxEngine&, WidgetResizeAnchor anchor) {
    if (auto sink = liveSink()) sink->remoteResizeAnchor(std::string(rawValue(anchor)));
}

void SandboxRemoteServer::engineWatchesPublicData(SandboxEngine&, bool watches) {
    if (auto sink = liveSink()) sink->remoteWatchesPublicData(watches);
}

void SandboxRemoteServer::engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) {
    auto id = file(std::move(respond));
    if (!id) return;
    sink_->remoteRequest(*id, request.data, request.wallet);
}

void SandboxRemoteServer::engineWallet(SandboxEngine&, const WalletCall& call, WidgetRequestCompletion respond) {
    auto id = file(std::move(respond));
    if (!id) return;
    sink_->remoteWallet(*id, SandboxRemoteCoding::encode(call));
}

void SandboxRemoteServer::engineCopyText(SandboxEngine&, const std::string& text) {
    if (auto sink = liveSink()) sink->remoteCopyText(text);
}

void SandboxRemoteServer::engineLoaded(SandboxEngine&) {
    if (auto sink = liveSink()) sink->remoteLoaded();
}

void SandboxRemoteServer::engineStats(SandboxEngine&, const SandboxStats& stats) {
    if (auto sink = liveSink()) sink->remoteStats(stats);
}

void SandboxRemoteServer::engineDied(SandboxEngine&, const std::string& reason) {
    if (auto sink = liveSink()) sink->remoteDied(reason);
}

void SandboxRemoteServer::engineAnim(SandboxEngine&, const std::string& text) {
    if (auto sink = liveSink()) sink->remoteAnim(text);
}

}  // namespace bw
