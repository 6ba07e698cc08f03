// Where hosts and pools get their engines: from the remote factory while one is set (the client
// application installs it when its engines run in the engine service), else a local engine.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "WidgetSandbox/engine/SandboxEngine.h"

namespace bw {

class SandboxEngineRoute {
public:
    // The engine layer's part of the library's configuration (`ProcessSettings<Settings>`).
    struct Settings {
        // None: local engines.
        SandboxEngineFactory remoteFactory;
    };

    // Any thread. The factory of the settings in force; setting it replaces that one field. Every
    // observer runs after each change of the settings (this setter, an installed configuration or
    // a scope's start and end), on the thread that made it.
    static void setRemoteFactory(SandboxEngineFactory factory);
    // Told of every change of the route, for as long as the process lives (the shared engine pool
    // ends its idle engines there, so none made for the old route is handed out).
    static void addObserver(std::function<void()> observer);
    static SandboxEngineFactory remoteFactory();
    // A remote engine while the factory is set and makes one (the resources are then not used),
    // else a local engine.
    static std::shared_ptr<SandboxEngine> make(std::shared_ptr<const SandboxResources> resources,
                                               std::set<std::string> features, QuickJSBackend backend);
};

}  // namespace bw
