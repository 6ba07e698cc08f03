// The end of a remote engine that runs the real widget: it owns one local engine, performs the
// channel's operations on it and, as its delegate, turns every engine callback into one sink
// operation. Requests and wallet calls wait in a table by id (1, 2, ... shared by both kinds) until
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

namespace bw {

class SandboxRemoteServer : public SandboxEngineDelegate, public std::enable_shared_from_this<SandboxRemoteServer> {
    struct Passkey {};

public:
    static std::shared_ptr<SandboxRemoteServer> create(std::shared_ptr<SandboxRemoteSink> sink,
                                                       std::set<std::string> features,
                                                       std::shared_ptr<const SandboxResources> resources,
                                                       QuickJSBackend backend);
    SandboxRemoteServer(Passkey, std::shared_ptr<SandboxRemoteSink> sink, std::shared_ptr<LocalSandboxEngine> engine);

    const std::shared_ptr<LocalSandboxEngine>& engine() const { return engine_; }

    void prewarm() { engine_->prewarm(); }
    void start(std::string html, SandboxConfig config) { engine_->start(std::move(html), std::move(config)); }
    void event(std::string json) { engine_->event(std::move(json)); }
    void activationEvent(std::string json, int64_t gesture) { engine_->activationEvent(std::move(json), gesture); }
    void frame(double time) { engine_->frame(time); }
    void viewport(double w, double h, double dpr) { engine_->viewport(w, h, dpr); }
    void resize(std::string entriesJson) { engine_->resize(std::move(entriesJson)); }
    void theme(std::string theme, StringMap params) { engine_->theme(std::move(theme), std::move(params)); }
    void contentSafeArea(WidgetContentSafeArea area) { engine_->contentSafeArea(area); }
    void setData(WidgetData data) { engine_->setData(std::move(data)); }
    void setVisible(bool visible) { engine_->setVisible(visible); }
    void pressBegan() { engine_->pressBegan(); }
    void pressEnded() { engine_->pressEnded(); }
    void stop(std::string reason) { engine_->stop(std::move(reason)); }
    void morph(std::string html, std::function<void(bool)> completion) {
        engine_->morph(std::move(html), std::move(completion));
    }
    void evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) {
        engine_->evaluateTrusted(std::move(source), std::move(completion));
    }
    void collectGarbage() { engine_->collectGarbage(); }

    // Settles one pending request; ids never handed out, repeated answers and answers after close
    // change nothing.
    void answer(int64_t request, const SandboxRemoteOutcome& outcome);
    // Settles everything pending as unsupported and terminates the engine.
    void close();

    // {"local":{...},"session":{...}}, each area only when the commit carries it.
    static std::string storageJSON(const SdkPolicy::StorageCommit& commit);

    // SandboxEngineDelegate: what crosses as it is goes to the sink unchanged; the rest is converted.
#define BW_SERVER_FORWARD(method, sink, params, names) \
    void method BW_WITH_ANY_ENGINE params override {   \
        if (auto to = liveSink()) to->sink names;      \
    }
#define BW_SERVER_CONVERT(method, params) void method BW_WITH_ANY_ENGINE params override;
#define BW_SERVER_ASK(X, method, sink, constant, selector, params, names, Reply, fallback) \
    Reply method BW_WITH_ANY_ENGINE params override {                                  \
        if (auto to = liveSink()) return to->sink names;                              \
        return fallback;                                                               \
    }
    BW_ENGINE_FORWARDED_MESSAGES(BW_SERVER_FORWARD)
    BW_ENGINE_CONVERTED_MESSAGES(BW_SERVER_CONVERT)
    BW_ENGINE_QUERY_TABLE(BW_SERVER_ASK, )
#undef BW_SERVER_FORWARD
#undef BW_SERVER_CONVERT
#undef BW_SERVER_ASK
    void engineOps(SandboxEngine&, const std::string& ops) override;

private:
    // The sink while open; nothing once closed.
    std::shared_ptr<SandboxRemoteSink> liveSink();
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
