// The widget library's configuration: every process-wide setting and factory of its layers in one
// plain record. Its default values are the library's defaults; none of them needs a set-up call.
// The application installs its configuration once, at start before it makes hosts (`install`); a
// test installs a fresh one for its own scope (`Scope`) instead of setting and resetting values.
//
// Each layer keeps its own part (a lower layer cannot see the types of the ones above it) as a
// `ProcessSettings` record and reads that part whole, so a reader on any thread (executors,
// validator threads, preparer queues) sees one consistent snapshot of it. The setters that remain
// in the API (`SandboxEngineRoute::setRemoteFactory`, as `StrandelXPC::install` calls it;
// `WidgetExecutor::setStayOffMain`; `RendererWebView::setTransport`; the preparer's
// `setQueueCount`, `setOutstandingLimit` and `setShellWait`) replace one field of the part in force.
//
// Threads: any; `Scope`s end on the thread that made them, in reverse order.
#pragma once

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/bubble/WidgetPreparer.h"
#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "WidgetSandbox/protocol/SdkPolicyLink.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "WidgetSandbox/validation/TrustedValidator.h"
#include "platform/ProcessSettings.h"

namespace bw {

struct WidgetLibraryConfiguration {
    // The default engine backend.
    RuntimeSettings runtime;
    // The product's link hosts of the link checks in this process. The engine service checks links
    // again with its own process's hosts.
    SdkPolicy::LinkHosts linkHosts;
    SandboxEngineRoute::Settings engines;
    TrustedValidator::Settings validator;
    HostingSettings hosting;
    RendererWebView::Settings renderer;
    MemoryPressureWatch::Settings memoryPressure;
    WidgetPreparer::Settings preparer;

    // The parts in force now.
    static WidgetLibraryConfiguration current();
    // Installs every part.
    static void install(WidgetLibraryConfiguration configuration);

    // Installs every part for its lifetime, then puts back the parts it replaced.
    class Scope {
    public:
        explicit Scope(WidgetLibraryConfiguration configuration = {});

    private:
        SettingsScope<RuntimeSettings> runtime_;
        SettingsScope<SdkPolicy::LinkHosts> linkHosts_;
        SettingsScope<SandboxEngineRoute::Settings> engines_;
        SettingsScope<TrustedValidator::Settings> validator_;
        SettingsScope<HostingSettings> hosting_;
        SettingsScope<RendererWebView::Settings> renderer_;
        SettingsScope<MemoryPressureWatch::Settings> memoryPressure_;
        SettingsScope<WidgetPreparer::Settings> preparer_;
    };
};

}  // namespace bw
