// Routes the engines a test makes through the real sandboxed Strandel service the build laid out
// (with the built script bundles), the way `StrandelXPC::install` does in the application but
// over a launcher of the test's own. A test target using it defines BW_STRANDEL_APP_DIR, links
// strandel_remote, depends on StrandelService and holds the "strandel-service" resource lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "remote/RemoteSandboxEngine.h"
#include "ipc/ServiceLauncher.h"
#include "platform/ProcessSettings.h"
#include "remote/StrandelXPCChannel.h"

namespace bw::test {

class ServiceEngine {
public:
    static constexpr const char* serviceName = "org.bw.StrandelService";

    // One launcher for the process: the service it starts stays up between tests.
    static std::shared_ptr<ipc::ServiceLauncher> launcher() {
        static auto launcher = ipc::ServiceLauncher::make(BW_STRANDEL_APP_DIR);
        return launcher;
    }

    // While it lives, `SandboxEngineRoute::make` (and so every host and the engine pool) builds remote engines
    // over the service.
    ServiceEngine()
        : route_(SandboxEngineRoute::Settings{RemoteSandboxEngine::factory(
              [launcher = launcher()](const std::set<std::string>& features, QuickJSBackend backend) {
                  return std::make_shared<StrandelXPCChannel>(
                      ipc::Connection::makeWithServiceName(serviceName, launcher), features, backend);
              })}) {}
    ServiceEngine(const ServiceEngine&) = delete;
    ServiceEngine& operator=(const ServiceEngine&) = delete;

    // The running service process, or 0.
    static pid_t pid() { return launcher()->processIdentifier(serviceName); }

private:
    SettingsScope<SandboxEngineRoute::Settings> route_;
};

}  // namespace bw::test
