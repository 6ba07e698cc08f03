/*
 * Carries the configuration between one plain record and the separate `ProcessSettings` store of
 * each part: `current` copies out, `install` moves in, and `Scope` holds one `SettingsScope` per
 * part.
 */
#include "WidgetSandbox/hosting/app/WidgetLibraryConfiguration.h"

namespace bw {

WidgetLibraryConfiguration WidgetLibraryConfiguration::current() {
    // The values fill the record by position, so they must keep the order of its fields. Each part
    // is read on its own, so an `install` on another thread can leave old and new parts mixed.
    return {*ProcessSettings<RuntimeSettings>::current(),
            *ProcessSettings<SdkPolicy::LinkHosts>::current(),
            *ProcessSettings<SandboxEngineRoute::Settings>::current(),
            *ProcessSettings<TrustedValidator::Settings>::current(),
            *ProcessSettings<HostingSettings>::current(),
            *ProcessSettings<RendererWebView::Settings>::current(),
            *ProcessSettings<MemoryPressureWatch::Settings>::current(),
            *ProcessSettings<WidgetPreparer::Settings>::current()};
}

// The parts are replaced one after another, so a reader that takes two of them during this call
// can get one new and one old.
void WidgetLibraryConfiguration::install(WidgetLibraryConfiguration configuration) {
    ProcessSettings<RuntimeSettings>::install(std::move(configuration.runtime));
    ProcessSettings<SdkPolicy::LinkHosts>::install(std::move(configuration.linkHosts));
    ProcessSettings<SandboxEngineRoute::Settings>::install(std::move(configuration.engines));
    ProcessSettings<TrustedValidator::Settings>::install(std::move(configuration.validator));
    ProcessSettings<HostingSettings>::install(std::move(configuration.hosting));
    ProcessSettings<RendererWebView::Settings>::install(std::move(configuration.renderer));
    ProcessSettings<MemoryPressureWatch::Settings>::install(std::move(configuration.memoryPressure));
    ProcessSettings<WidgetPreparer::Settings>::install(std::move(configuration.preparer));
}

// Members are destroyed in reverse order of declaration, so `preparer_` goes first and `runtime_`
// last.
WidgetLibraryConfiguration::Scope::Scope(WidgetLibraryConfiguration configuration)
    : runtime_(std::move(configuration.runtime)),
      linkHosts_(std::move(configuration.linkHosts)),
      engines_(std::move(configuration.engines)),
      validator_(std::move(configuration.validator)),
      hosting_(std::move(configuration.hosting)),
      renderer_(std::move(configuration.renderer)),
      memoryPressure_(std::move(configuration.memoryPressure)),
      preparer_(std::move(configuration.preparer)) {}

}  // namespace bw
