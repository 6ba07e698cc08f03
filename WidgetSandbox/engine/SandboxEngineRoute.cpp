/*
 * Decides whether a new engine is remote or local. The remote factory is kept in process-wide
 * settings, which also carry the observers, and make reads the current factory on each call, so a
 * change affects only engines made afterwards.
 */
#include "WidgetSandbox/engine/SandboxEngineRoute.h"

#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "platform/ProcessSettings.h"

namespace bw {

using RouteSettings = ProcessSettings<SandboxEngineRoute::Settings>;

void SandboxEngineRoute::setRemoteFactory(SandboxEngineFactory factory) {
    RouteSettings::update([&](Settings& settings) { settings.remoteFactory = factory; });
}

void SandboxEngineRoute::addObserver(std::function<void()> observer) {
    RouteSettings::observe(std::move(observer));
}

SandboxEngineFactory SandboxEngineRoute::remoteFactory() { return RouteSettings::current()->remoteFactory; }

std::shared_ptr<SandboxEngine> SandboxEngineRoute::make(std::shared_ptr<const SandboxResources> resources,
                                                        std::set<std::string> features, QuickJSBackend backend) {
    if (auto factory = remoteFactory()) {
        // A factory may decline by returning null; the features are still unmoved then and go to
        // the local engine.
        if (auto engine = factory(features, backend)) return engine;
    }
    return LocalSandboxEngine::create(std::move(resources), std::move(features), backend);
}

}  // namespace bw
