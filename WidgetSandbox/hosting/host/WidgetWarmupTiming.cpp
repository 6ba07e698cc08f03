#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"

#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "platform/Clock.h"
#include "platform/ProcessSettings.h"

namespace bw::WidgetWarmup {

MainThreadWork mainThreadWork() { return ProcessSettings<HostingSettings>::current()->mainThreadWork; }

void reportCreation(const std::string& label, double startedAt) {
    // The snapshot's hook is called with no lock held: it may install another configuration.
    const auto settings = ProcessSettings<HostingSettings>::current();
    if (settings->mainThreadWork) settings->mainThreadWork(label, (mediaTime() - startedAt) * 1000);
}

}  // namespace bw::WidgetWarmup
