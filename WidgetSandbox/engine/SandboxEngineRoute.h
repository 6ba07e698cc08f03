// Where hosts and pools get their engines: from the remote factory while one is set (the client
// application installs it when its engines run in the engine service), else a local engine.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "WidgetSandbox/engine/SandboxEngine.h"

namespace bw {

class SandboxEngineRoute {
public:
    // Any thread.
    static void setRemoteFactory(SandboxEngineFactory factory);
    static SandboxEngineFactory remoteFactory();
    // A remote engine while the factory is set and makes one (the resources are then not used),
    // else a local engine.
    static std::shared_ptr<SandboxEngine> make(std::shared_ptr<const SandboxResources> resources,
                                               std::set<std::string> features, QuickJSBackend backend);
};

}  // namespace bw
