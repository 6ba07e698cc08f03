#include "WidgetSandbox/hosting/renderer/DefaultRenderer.h"

#include <future>

#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/MainQueue.h"

namespace bw {
namespace {

WidgetHost::DefaultRenderer makeOnMain(const std::shared_ptr<const SandboxResources>& resources,
                                       const std::string& themeName, const WidgetHost::Options& options) {
    if (options.pools) {
        // Wrapped so that its loaded document is not loaded again.
        if (auto taken = PooledRenderer::take(RendererPool::shared(), themeName, options.recyclesRenderers))
            return {taken, true};
    }
    auto environment = options.sharedWebKit ? RendererEnvironment::shared() : nullptr;
    return {RendererWebView::make(resources ? resources->rendererBundle() : std::string(), themeName,
                                  std::move(environment)),
            false};
}

// A bare web view goes back to the shared pool; lent ones give themselves back.
bool recycleWebView(const std::shared_ptr<Renderer>& renderer) {
    auto webView = std::dynamic_pointer_cast<RendererWebView>(renderer);
    if (!webView) return false;
    // The shared pool is made and used on the main thread only.
    auto giveBack = [webView] { returnToPool(webView, RendererPool::shared()); };
    if (isMainThread())
        giveBack();
    else
        MainQueue::shared()->async(giveBack);
    return true;
}

}  // namespace

// Every program linking this library links this object too (its link options name this symbol), so
// hosts have the web-view renderer without a set-up call of the application's.
extern "C" const int bw_default_renderer_installed = [] {
    installDefaultRenderer();
    return 1;
}();

void installDefaultRenderer() { installLinkedRenderer(makeDefaultRenderer, recycleWebView); }

WidgetHost::DefaultRenderer makeDefaultRenderer(const std::shared_ptr<const SandboxResources>& resources,
                                                const std::string& themeName, double,
                                                const WidgetHost::Options& options) {
    if (isMainThread()) return makeOnMain(resources, themeName, options);
    // GTK and WebKit are main-thread only.
    auto made = std::make_shared<std::promise<WidgetHost::DefaultRenderer>>();
    auto future = made->get_future();
    MainQueue::shared()->async([made, resources, themeName, options] {
        made->set_value(makeOnMain(resources, themeName, options));
    });
    return future.get();
}

}  // namespace bw
