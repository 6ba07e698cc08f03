#include "WidgetSandbox/engine/SandboxEngineRoute.h"

#include <mutex>
#include <vector>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"

namespace bw {

namespace {

std::mutex factoryLock;
SandboxEngineFactory& factorySlot() {
    static SandboxEngineFactory factory;
    return factory;
}

std::vector<std::function<void()>>& observers() {
    static auto* list = new std::vector<std::function<void()>>();
    return *list;
}

}  // namespace

void SandboxEngineRoute::setRemoteFactory(SandboxEngineFactory factory) {
    std::vector<std::function<void()>> toTell;
    {
        std::lock_guard lock(factoryLock);
        factorySlot() = std::move(factory);
        toTell = observers();
    }
    for (const auto& observer : toTell) observer();
}

void SandboxEngineRoute::addObserver(std::function<void()> observer) {
    std::lock_guard lock(factoryLock);
    observers().push_back(std::move(observer));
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
