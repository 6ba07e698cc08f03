// A channel to a server in the same process: no coding, no second process. The facade owns the
// channel, the channel the server, the server the inner engine and the sink; the sink refers back
// to the facade without owning it. No lock: the facade attaches in its initialiser and makes every
// other call from its own thread.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "remote/SandboxRemoteChannel.h"
#include "remote/SandboxRemoteServer.h"

namespace bw {

class SandboxLoopbackChannel : public SandboxRemoteChannel {
public:
    SandboxLoopbackChannel(std::set<std::string> features, std::shared_ptr<const SandboxResources> resources,
                           QuickJSBackend backend);
    ~SandboxLoopbackChannel() override;

    // The inner engine, between attach and close.
    std::shared_ptr<LocalSandboxEngine> serverEngine() const { return server_ ? server_->engine() : nullptr; }

    void attach(const std::shared_ptr<SandboxRemoteSink>& sink) override;
    void prewarm(const std::set<std::string>& features) override;
    void start(const std::string& html, const SandboxConfig& config) override;
    void event(const std::string& json) override;
    void activationEvent(const std::string& json, int64_t gesture) override;
    void frame(double time) override;
    void viewport(double innerWidth, double innerHeight, double dpr) override;
    void resize(const std::string& entriesJson) override;
    void theme(const std::string& theme, const StringMap& params) override;
    void contentSafeArea(const WidgetContentSafeArea& area) override;
    void setData(const WidgetData& data) override;
    void setVisible(bool visible) override;
    void pressBegan() override;
    void pressEnded() override;
    void stop(const std::string& reason) override;
    void answer(int64_t request, const SandboxRemoteOutcome& outcome) override;
    void morph(const std::string& html, std::function<void(bool)> completion) override;
    void evaluateTrusted(const std::string& source,
                         std::function<void(std::optional<std::string>)> completion) override;
    void collectGarbage() override;
    void close() override;

private:
    std::shared_ptr<SandboxRemoteServer> server_;
    const std::set<std::string> features_;
    const std::shared_ptr<const SandboxResources> resources_;
    const QuickJSBackend backend_;
};

}  // namespace bw
