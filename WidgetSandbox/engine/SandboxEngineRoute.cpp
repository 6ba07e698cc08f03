#include "WidgetSandbox/engine/SandboxEngineRoute.h"

#include <mutex>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"

namespace bw {

namespace {

std::mutex factoryLock;
SandboxEngineFactory& factorySlot() {
    static SandboxEngineFactory factory;
    return factory;
}

}  // namespace

void SandboxEngineRoute::setRemoteFactory(SandboxEngineFactory factory) {
    std::lock_guard lock(factoryLock);
    factorySlot() = std::move(factory);
}

SandboxEngineFactory SandboxEngineRoute::remoteFactory() {
    std::lock_guard lock(factoryLock);
    return factorySlot();
}

std::shared_ptr<SandboxEngine> SandboxEngineRoute::make(std::shared_ptr<const SandboxResources> resources,
                                                        std::set<std::string> features, QuickJSBackend backend) {
    if (auto factory = remoteFactory()) {
        if (auto engine = factory(features, backend)) return engine;
    }
    return LocalSandboxEngine::create(std::move(resources), std::move(features), backend);
}

}  // namespace bw
