// Where bubbles and the preparer get real widget hosts: a host factory and a background boot for
// `WidgetBubble`, the host maker for `WidgetPreparer`, and the web-view parts they build with (a
// renderer factory over a renderer pool and the preparer's shells from a shell pool).
//
// Threads: everything here is called on the main thread, as the bubble and the preparer do, but for
// the host maker's hosts, which the preparer builds on their preparer queue.
#pragma once

#include <memory>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/bubble/WidgetBubble.h"
#include "WidgetSandbox/hosting/bubble/WidgetPreparer.h"
#include "WidgetSandbox/hosting/app/WidgetHostAdapter.h"

namespace bw {

class RendererEnvironment;
class RendererPool;
class WidgetShellPool;

struct BubbleHosting {
    // Null: `SandboxResources::shared()`.
    std::shared_ptr<const SandboxResources> resources;
    // Null: the host's default factory.
    WidgetHost::RendererFactory rendererFactory;
    // Every host's options; visibility, background boot and the safe area come from each request.
    WidgetHost::Options options;

    std::shared_ptr<const SandboxResources> resourcesOrShared() const;
    WidgetHost::Options optionsFor(const WidgetBubble::HostOptions& request) const;

    // A new host for the request, on the main thread, or (with stay-off-main on and a renderer that
    // schedules its own work) on a preparer queue with a shell of its own; null when none was made.
    std::shared_ptr<WidgetHostAdapter> makeHost(const WidgetBubble::HostRequest& request) const;
    WidgetBubble::HostFactory hostFactory() const;
    // Boots on a preparer queue with a shell from the preparer's shell source (which must hand out
    // `WidgetHost::Shell`s, as `shellsFrom` does). Without one of the application's, the shells come
    // from the shared shell pool (its factory, else new web views), which this library installs as
    // the preparer's linked source in every program linking it.
    WidgetBubble::BackgroundBoot backgroundBoot() const;
    WidgetPreparer::HostMaker hostMaker(const WidgetBubble::HostRequest& request) const;
};

// Renderers taken from the pool, or new ones in `environment` (the pool's) when it has none ready;
// each goes back to the pool when its host ends. The pool outlives them.
WidgetHost::RendererFactory pooledRenderers(RendererPool& pool, std::shared_ptr<RendererEnvironment> environment);
// The preparer's shells from a shell pool (as `WidgetHost::Shell`s, what `hostMaker` builds around).
WidgetPreparer::ShellSource shellsFrom(WidgetShellPool& pool);
// Renderers for a shell pool: one the renderer pool has ready, else a new one in `environment` whose
// document starts loading at once, so that a shell waits loaded. Each goes back to the renderer pool
// when its host ends; the pool outlives them.
std::function<std::shared_ptr<Renderer>(double width)> loadedRenderers(RendererPool& pool,
                                                                       std::shared_ptr<RendererEnvironment> environment);

}  // namespace bw
