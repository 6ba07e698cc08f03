/*
 * Builds widget hosts by two routes. makeHost creates one directly for a request, while
 * backgroundBoot passes hostMaker to the preparer, which calls it later with a shell and a queue.
 * Both end in WidgetHost::make and wrap the result in an adapter. Shells come through shellsFrom,
 * by default from the shared shell pool, and the renderer functions at the end draw on a renderer
 * pool before making new web views. The returned functions copy the setup they need but refer to
 * pools without owning them.
 */
#include "WidgetSandbox/hosting/app/BubbleHosting.h"

#include <functional>
#include <mutex>

#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/renderer/DefaultRenderer.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"

namespace bw {
namespace {

// The preparer's queues live as long as the process: executors may refer to them without owning.
std::shared_ptr<SerialQueue> unowned(SerialQueue& queue) { return std::shared_ptr<SerialQueue>(std::shared_ptr<void>(), &queue); }

std::string schemeName(const WidgetTheme& theme) {
    return theme.colorScheme == WidgetTheme::ColorScheme::dark ? "dark" : "light";
}

// Keeps null as null, so a failed creation is not hidden inside an adapter.
std::shared_ptr<WidgetHostAdapter> adapt(std::shared_ptr<WidgetHost> host) {
    return host ? std::make_shared<WidgetHostAdapter>(std::move(host)) : nullptr;
}

// Preparing needs shells: unless the application gives the preparer a source of its own, they come
// from the shared shell pool, which (unless given a factory) fills with new, unloaded web views over
// the resources of the first to ask, read when a view is made.
void useSharedShellPool(std::function<std::shared_ptr<const SandboxResources>()> resources) {
    static std::once_flag once;
    std::call_once(once, [&] {
        auto& pool = WidgetShellPool::shared();
        // A factory set before the first request for a shell is kept.
        if (pool.factory()) return;
        pool.setFactory([resources = std::move(resources)](double width) -> std::shared_ptr<Renderer> {
            WidgetHost::Options options;
            options.pools = false;
            return makeDefaultRenderer(resources(), "light", width, options).renderer;
        });
    });
}

}  // namespace

// Every program linking this library links this object too (its link options name this symbol), so
// the preparer has the shared pool's shells with the library's default configuration, also for an
// application whose host maker is its own.
extern "C" const int bw_default_shells_installed = [] {
    WidgetPreparer::installLinkedShellSource([](double width, double wait) -> std::shared_ptr<void> {
        // Runs when a shell is asked for, not while the program loads, so the application has time
        // to give the pool its own factory.
        useSharedShellPool([] { return SandboxResources::shared(); });
        return shellsFrom(WidgetShellPool::shared())(width, wait);
    });
    return 1;
}();

std::shared_ptr<const SandboxResources> BubbleHosting::resourcesOrShared() const {
    return resources ? resources : SandboxResources::shared();
}

// Starts from the common options and overwrites only the three the request decides.
WidgetHost::Options BubbleHosting::optionsFor(const WidgetBubble::HostOptions& request) const {
    WidgetHost::Options made = options;
    made.visible = request.visible;
    made.backgroundBoot = request.backgroundBoot;
    made.contentSafeArea = request.contentSafeArea;
    return made;
}

// Has two paths. Normally WidgetHost::make gets the factory as it is. With stay-off-main on and a
// factory set, the renderer is made first, because its type decides whether the host can run on a
// preparer queue.
std::shared_ptr<WidgetHostAdapter> BubbleHosting::makeHost(const WidgetBubble::HostRequest& request) const {
    auto resources = resourcesOrShared();
    auto executor = WidgetExecutor::make();
    auto factory = rendererFactory;
    std::optional<WidgetHost::Shell> shell;
    std::shared_ptr<Renderer> madeHere;
    if (factory && WidgetExecutor::stayOffMain()) {
        madeHere = factory(resources, schemeName(request.theme), request.width);
        if (!madeHere) return nullptr;
        // The renderer already exists, so the factory now hands out that one and no second is
        // made.
        factory = [madeHere](auto, const std::string&, double) { return madeHere; };
        // Only a renderer that schedules its own work gets a shell and a queue; another kind keeps
        // the executor made above.
        if (dynamic_cast<ScheduledRenderer*>(madeHere.get())) {
            auto container = WidgetContainerView::make(request.width, 300);
            container->setChild(madeHere->view());
            shell = WidgetHost::Shell{container, madeHere};
            executor = WidgetExecutor::make(unowned(WidgetPreparer::nextQueue()));
        }
    }
    auto host = WidgetHost::make(request.html, request.theme, request.width, optionsFor(request.options), resources,
                                 factory, executor, shell);
    // No host took over the renderer made here, so it has to be ended here.
    if (!host && madeHere) madeHere->destroy();
    return adapt(std::move(host));
}

WidgetBubble::HostFactory BubbleHosting::hostFactory() const {
    // Captures a copy of the whole setup, so the factory may outlive the object it came from.
    return [setup = *this](const WidgetBubble::HostRequest& request) -> std::shared_ptr<BubbleHost> {
        return setup.makeHost(request);
    };
}

WidgetPreparer::HostMaker BubbleHosting::hostMaker(const WidgetBubble::HostRequest& request) const {
    // The resources are settled now, but count only if this is the first call to set up the shared
    // pool.
    useSharedShellPool([resources = resourcesOrShared()] { return resources; });
    return [setup = *this, request](const std::shared_ptr<void>& shell,
                                    SerialQueue& queue) -> std::shared_ptr<PreparableHost> {
        // The cast is unchecked: the pointer must have started as a WidgetHost::Shell, as those
        // from shellsFrom do.
        auto parts = std::static_pointer_cast<WidgetHost::Shell>(shell);
        if (!parts || !parts->renderer) return nullptr;
        // No renderer factory is passed, since the shell brings its renderer. The queue is
        // borrowed and must outlive the executor.
        auto host = WidgetHost::make(request.html, request.theme, request.width, setup.optionsFor(request.options),
                                     setup.resourcesOrShared(), nullptr, WidgetExecutor::make(unowned(queue)), *parts);
        // The shell was handed over for this host alone, so its renderer ends with the failed
        // attempt.
        if (!host) parts->renderer->destroy();
        return adapt(std::move(host));
    };
}

WidgetBubble::BackgroundBoot BubbleHosting::backgroundBoot() const {
    return [setup = *this](const WidgetBubble::HostRequest& request) {
        return WidgetPreparer::prepare(request.width, request.theme, setup.hostMaker(request), false);
    };
}

WidgetHost::RendererFactory pooledRenderers(RendererPool& pool, std::shared_ptr<RendererEnvironment> environment) {
    return [&pool, environment](std::shared_ptr<const SandboxResources>, const std::string& theme,
                                double) -> std::shared_ptr<Renderer> {
        if (auto taken = PooledRenderer::take(pool, theme)) return taken;
        auto renderer = RendererWebView::make(pool.rendererBundle, theme, environment);
        if (!renderer) return nullptr;
        // The last argument is false because load() has not been called on this renderer;
        // loadedRenderers calls it and passes true.
        return std::make_shared<PooledRenderer>(std::move(renderer), pool, false);
    };
}

// Ignores the width and asks for the light theme, since a shell is made before any request is
// known.
std::function<std::shared_ptr<Renderer>(double width)> loadedRenderers(RendererPool& pool,
                                                                       std::shared_ptr<RendererEnvironment> environment) {
    return [&pool, environment](double) -> std::shared_ptr<Renderer> {
        if (auto taken = PooledRenderer::take(pool, "light")) return taken;
        auto renderer = RendererWebView::make(pool.rendererBundle, "light", environment);
        if (!renderer) return nullptr;
        renderer->load();
        return std::make_shared<PooledRenderer>(std::move(renderer), pool, true);
    };
}

WidgetPreparer::ShellSource shellsFrom(WidgetShellPool& pool) {
    return [&pool](double width, double wait) -> std::shared_ptr<void> {
        auto shell = pool.take(width, wait);
        // A shell without a renderer counts as none, which spares hostMaker from building around
        // it.
        if (!shell || !shell->renderer) return nullptr;
        // The shared pointer remembers the real type, so the shell is destroyed properly even
        // through the void pointer.
        return std::make_shared<WidgetHost::Shell>(std::move(*shell));
    };
}

}  // namespace bw
