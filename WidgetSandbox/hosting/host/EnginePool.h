// Engines made and prewarmed ahead of time, for hosts built with pooling on.
//
// Threads: any. The idle list, the counters and every setting live under the core's lock (the
// settings too, since the application may write them from one thread while a refill reads them on
// another). No lock is held while an engine is made or a block is posted. Scheduled refills run on
// the main queue; a target, feature or backend write refills at once on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxEngine.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/PoolCore.h"

namespace bw {

class EnginePool final : public std::enable_shared_from_this<EnginePool> {
    struct Token {};

public:
    using EngineMaker = std::function<std::shared_ptr<SandboxEngine>(
        std::shared_ptr<const SandboxResources>, const std::set<std::string>&, QuickJSBackend)>;

    static EnginePool& shared();
    // A pool of its own; `maker` defaults to the engine a host would make.
    static std::shared_ptr<EnginePool> make(std::shared_ptr<const SandboxResources> resources,
                                            EngineMaker maker = nullptr);
    EnginePool(Token, std::shared_ptr<const SandboxResources> resources, EngineMaker maker);

    int64_t targetSize() const;
    void setTargetSize(int64_t size);
    std::shared_ptr<const SandboxResources> resources() const;
    void setResources(std::shared_ptr<const SandboxResources> resources);
    std::set<std::string> features() const;
    void setFeatures(std::set<std::string> features);
    QuickJSBackend backend() const;
    void setBackend(QuickJSBackend backend);

    int64_t created() const;
    int64_t taken() const;
    int64_t hits() const;
    int64_t count() const;

    // Raises the target to at least `count` and fills up at once.
    void prewarm(int64_t count);
    // The newest idle engine made with exactly these features and backend, or none. Once engines
    // are routed through the service (or back), the engines made before are ended, never handed out.
    std::shared_ptr<SandboxEngine> take(const std::set<std::string>& features, QuickJSBackend backend);
    // Ends every idle engine; the target stays.
    void drain();
    void refill();

private:
    // Drains the pool when the route (in process or through the service) changed since last seen.
    void dropEnginesOfAnotherRoute();

    const EngineMaker maker_;
    PoolCore<std::shared_ptr<SandboxEngine>> core_;
    // Under the core's lock.
    std::set<std::string> features_;
    QuickJSBackend backend_;
    bool remote_ = false;
};

}  // namespace bw
