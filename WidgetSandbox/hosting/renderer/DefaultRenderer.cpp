#include "WidgetSandbox/hosting/renderer/DefaultRenderer.h"

#include <future>

#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/MainQueue.h"

namespace bw {
namespace {

WidgetHost::DefaultRenderer makeOnMain(const std::shared_ptr<const SandboxResources>& resources,
                                       const std::string& themeName, const WidgetHost::Options& options) {
    const bool recycles = options.pools && options.recyclesRenderers;
    if (options.pools) {
        if (auto taken = PooledRenderer::take(RendererPool::shared(), themeName, recycles)) return {taken, true};
    }
    auto environment = options.sharedWebKit ? RendererEnvironment::shared() : nullptr;
    auto renderer = RendererWebView::make(resources ? resources->rendererBundle() : std::string(), themeName,
                                          std::move(environment));
    if (renderer && recycles)
        return {std::make_shared<PooledRenderer>(std::move(renderer), RendererPool::shared(), false, true), false};
    return {std::move(renderer), false};
}

}  // namespace

void installDefaultRenderer() { WidgetHost::setDefaultRendererFactory(makeDefaultRenderer); }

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
