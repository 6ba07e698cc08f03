/*
 * Links a local engine to a remote client through a sink. Callbacks that expect no answer fetch
 * the live sink and go straight out. Those that do expect one first file their completion under a
 * new id, send that id along, and are settled later by `answer` or `close`. Both of these take
 * completions out of the table under the lock and settle them after releasing it, so no completion
 * is settled twice.
 */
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
    // Done here and not in the constructor, because a shared pointer to the server exists only
    // once `make_shared` has returned.
    engine->setDelegate(server);
    return server;
}

SandboxRemoteServer::SandboxRemoteServer(Passkey, std::shared_ptr<SandboxRemoteSink> sink,
                                         std::shared_ptr<LocalSandboxEngine> engine)
    : sink_(std::move(sink)), engine_(std::move(engine)) {}

std::shared_ptr<SandboxRemoteSink> SandboxRemoteServer::liveSink() {
    std::lock_guard guard(lock_);
    // The caller uses its copy after the lock is released, so a callback already past this point
    // can still reach the sink while `close` runs.
    return closed_ ? nullptr : sink_;
}

void SandboxRemoteServer::answer(int64_t request, const SandboxRemoteOutcome& outcome) {
    std::optional<WidgetRequestCompletion> completion;
    {
        std::lock_guard guard(lock_);
        auto found = pending_.find(request);
        if (found == pending_.end()) return;
        // Moved out and erased under the lock, so of two racing answers only one finds it.
        // Settling waits until the lock is free, since the mutex is not recursive and a completion
        // leading back here would deadlock.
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
        // Empties the table in one step; an answer arriving from now on finds nothing.
        taken.swap(pending_);
    }
    for (auto& [id, completion] : taken) completion.settle(WidgetRequestOutcome::unsupported());
    // Comes after `closed_` is set, so a request made while the engine ends is refused by `file`.
    engine_->terminate();
}

std::optional<int64_t> SandboxRemoteServer::file(WidgetRequestCompletion respond) {
    {
        std::lock_guard guard(lock_);
        if (!closed_) {
            // Checking, numbering and filing share one lock, so `close` cannot slip in between and
            // leave a completion stranded. The first id is 1.
            int64_t id = ++nextRequest_;
            pending_.emplace(id, std::move(respond));
            return id;
        }
    }
    // `respond` is still whole here, because it is moved only on the path that returns.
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
    // An area that is present but empty is written as {}, which differs from an area left out.
    if (commit.local) object.setValue(area(*commit.local), "local");
    if (commit.session) object.setValue(area(*commit.session), "session");
    return JSONValue::object(std::move(object)).jsonText();
}

void SandboxRemoteServer::engineOps(SandboxEngine&, const std::string& ops) {
    if (auto sink = liveSink()) sink->remoteOps(ops, {});
}

void SandboxRemoteServer::engineStorageCommit(SandboxEngine&, const SdkPolicy::StorageCommit& commit) {
    if (auto sink = liveSink()) sink->remoteStorage(storageJSON(commit));
}

void SandboxRemoteServer::engineResizeAnchor(SandboxEngine&, WidgetResizeAnchor anchor) {
    if (auto sink = liveSink()) sink->remoteResizeAnchor(std::string(rawValue(anchor)));
}

void SandboxRemoteServer::engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) {
    // Filed before sending, so even an immediate answer finds its entry.
    auto id = file(std::move(respond));
    if (!id) return;
    sink_->remoteRequest(*id, request.data, request.wallet);
}

void SandboxRemoteServer::engineWallet(SandboxEngine&, const WalletCall& call, WidgetRequestCompletion respond) {
    auto id = file(std::move(respond));
    if (!id) return;
    // The id goes as its own argument, because the encoded call has a fixed 1 in that place.
    sink_->remoteWallet(*id, SandboxRemoteCoding::encode(call));
}

}  // namespace bw
