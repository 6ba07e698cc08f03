// The end of a remote engine that runs the real widget: it owns one local engine, performs the
// channel's operations on it and, as its delegate, turns every engine callback into one sink
// operation (what needs no judgement is in `SandboxRemoteServerBase`). Requests and wallet calls wait in a table by id (1, 2, ... shared by both kinds) until
// the client's outcome arrives or the server is closed.
//
// Threads: the forwarding operations, `answer` and `close` may be called on any thread; the sink is
// called on the engine's thread. `lock_` is never held while calling out. Once closed, the server
// forwards nothing more: a request the dying engine still makes is settled unsupported at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "remote/SandboxRemoteChannel.h"
#include "remote/SandboxRemoteServerBase.h"

namespace bw {

class SandboxRemoteServer : public SandboxRemoteServerBase, public std::enable_shared_from_this<SandboxRemoteServer> {
    struct Passkey {};

public:
    static std::shared_ptr<SandboxRemoteServer> create(std::shared_ptr<SandboxRemoteSink> sink,
                                                       std::set<std::string> features,
                                                       std::shared_ptr<const SandboxResources> resources,
                                                       QuickJSBackend backend);
    SandboxRemoteServer(Passkey, std::shared_ptr<SandboxRemoteSink> sink, std::shared_ptr<LocalSandboxEngine> engine);

    const std::shared_ptr<LocalSandboxEngine>& engine() const { return engine_; }

    // Settles one pending request; ids never handed out, repeated answers and answers after close
    // change nothing.
    void answer(int64_t request, const SandboxRemoteOutcome& outcome);
    // Settles everything pending as unsupported and terminates the engine.
    void close();

    // {"local":{...},"session":{...}}, each area only when the commit carries it.
    static std::string storageJSON(const SdkPolicy::StorageCommit& commit);

    // The reports whose arguments cross in another form.
    void engineOps(SandboxEngine&, const std::string& ops) override;
    void engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) override;
    void engineWallet(SandboxEngine&, const WalletCall& call, WidgetRequestCompletion respond) override;
    void engineStorageCommit(SandboxEngine&, const SdkPolicy::StorageCommit& commit) override;
    void engineResizeAnchor(SandboxEngine&, WidgetResizeAnchor anchor) override;

protected:
    SandboxEngine& servedEngine() override { return *engine_; }
    std::shared_ptr<SandboxRemoteSink> liveSink() override;

private:
    // A new id with the completion filed under it, or none once closed (the completion is then
    // settled unsupported).
    std::optional<int64_t> file(WidgetRequestCompletion respond);

    const std::shared_ptr<SandboxRemoteSink> sink_;
    const std::shared_ptr<LocalSandboxEngine> engine_;
    std::mutex lock_;
    int64_t nextRequest_ = 0;
    std::map<int64_t, WidgetRequestCompletion> pending_;
    bool closed_ = false;
};

}  // namespace bw
