// The web-view renderer as the renderer of every widget host given neither a renderer factory nor a
// shell. With the host's `pools` it is a loaded one from the shared renderer pool when the pool has
// one ready, otherwise a new one (in the shared environment with `sharedWebKit`, else in a private
// one). With `pools` and `recyclesRenderers` the host's destroy hands it back to the pool, which
// resets it for the next host; otherwise it ends with its host.
#pragma once

#include <memory>
#include <string>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"

namespace bw {

// Installs `makeDefaultRenderer` as the linked default of hosts, and the shared renderer pool as
// where a host's destroy hands a web view when its options ask for pools and recycling (also a web
// view from the application's own factory), for hosts whose settings name none of their own
// (`HostingSettings`); any thread, any number of times. A program linking this library has it
// installed at start (the library's link options keep the installing object in).
void installDefaultRenderer();

// The default renderer for a host with these options. Made on the main thread: called elsewhere it
// waits for the main loop to make it, so the main thread must not be waiting for the caller.
WidgetHost::DefaultRenderer makeDefaultRenderer(const std::shared_ptr<const SandboxResources>& resources,
                                                const std::string& themeName, double width,
                                                const WidgetHost::Options& options);

}  // namespace bw
