// The hosting layer's part of the library's configuration (`ProcessSettings<HostingSettings>`):
// the hosts' default renderer, how they get validators, and whether host work stays off the main
// thread, and the application's timing hook of the pools. Its default values need no set-up call.
#pragma once

#include "WidgetSandbox/hosting/host/TrustedWidgetValidator.h"
#include "WidgetSandbox/hosting/host/WidgetExecutor.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"
#include "WidgetSandbox/validation/TrustedValidator.h"

namespace bw {

struct HostingSettings {
    // The renderer of a host given neither a factory nor a shell, and where `destroy` hands the
    // renderer when the host's options ask for pools and recycling. None: those the web-view
    // renderer's library installs in every program that links it (`installLinkedRenderer`).
    WidgetHost::DefaultRendererFactory defaultRenderer;
    WidgetHost::RendererRecycler rendererRecycler;
    // How hosts make validators outside the pool; none: hosts without pools are not made.
    WidgetValidatorMaker validatorMaker = TrustedWidgetValidator::maker();
    // The next shared validator thread in rotation, and whether a thread is one of them.
    WidgetValidators::SharedThreads sharedValidatorThread = &TrustedValidator::sharedThreadForNextValidator;
    WidgetValidators::IsShared isSharedValidatorThread = &TrustedValidator::isShared;
    // `WidgetExecutor::stayOffMain`.
    bool stayOffMain = WidgetExecutor::firstStayOffMain();
    // Told how long each object the pools create took (`WidgetWarmup::reportCreation`); none.
    WidgetWarmup::MainThreadWork mainThreadWork;
};

// The web-view renderer's library calls this from a static initialiser: the renderer and recycler of
// hosts whose settings name none. A program without that library has none.
void installLinkedRenderer(WidgetHost::DefaultRendererFactory factory, WidgetHost::RendererRecycler recycler);

}  // namespace bw
