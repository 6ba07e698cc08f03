/*
 * Wraps a web-view renderer borrowed from a pool, forwards the host's calls to it, and gives it up
 * once. `take` obtains a renderer that is ready and sets its theme; `destroy`, called by the host
 * or by the destructor, then either returns it through `returnToPool` or ends it. Giving up
 * happens on the main thread, directly or through the main queue. The pool is held by reference
 * and must outlive the wrapper and any hand-back still queued.
 */
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"

#include <gtk/gtk.h>

#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/MainQueue.h"

namespace bw {
namespace {

std::atomic<std::int64_t> lentCount{0};

}  // namespace

PooledRenderer::PooledRenderer(std::shared_ptr<RendererWebView> renderer, RendererPool& pool, bool loaded,
                               bool recycles)
    : renderer_(std::move(renderer)), pool_(pool), recycles_(recycles), loaded_(loaded) {
    ++lentCount;
}

std::shared_ptr<PooledRenderer> PooledRenderer::take(RendererPool& pool, const std::string& theme, bool recycles) {
    auto renderer = pool.take();
    if (!renderer) return nullptr;
    // The pool may have prepared the renderer in another theme; a matching one is spared the
    // change.
    if (renderer->theme() != theme) renderer->setTheme(theme);
    return std::make_shared<PooledRenderer>(std::move(renderer), pool, true, recycles);
}

PooledRenderer::~PooledRenderer() {
    // A host that never destroyed its renderer still gives it back (or ends it).
    destroy();
}

std::int64_t PooledRenderer::lent() { return lentCount.load(); }

GtkWidget* PooledRenderer::view() { return renderer_->view(); }
Renderer::MessageHandler PooledRenderer::onMessage() const { return renderer_->onMessage(); }
void PooledRenderer::setOnMessage(MessageHandler handler) { renderer_->setOnMessage(std::move(handler)); }
Renderer::DiagHandler PooledRenderer::onDiag() const { return renderer_->onDiag(); }
void PooledRenderer::setOnDiag(DiagHandler handler) { renderer_->setOnDiag(std::move(handler)); }

void PooledRenderer::load() {
    // The exchange lets one call through at most. After `take` the flag starts true, so even the
    // host's first `load` does nothing; when built with `loaded` false, the first call loads and
    // later ones return.
    if (loaded_.exchange(true)) return;
    renderer_->load();
}

void PooledRenderer::send(const std::string& json) { renderer_->send(json); }
bool PooledRenderer::acceptsTypedOps() const { return renderer_->acceptsTypedOps(); }
void PooledRenderer::sendOps(const std::vector<WidgetOp>& ops) { renderer_->sendOps(ops); }
void PooledRenderer::setTheme(const std::string& colorScheme) { renderer_->setTheme(colorScheme); }
void PooledRenderer::evaluate(const std::string& script, EvaluateCompletion completion) {
    renderer_->evaluate(script, std::move(completion));
}
void PooledRenderer::snapshot(SnapshotCompletion completion) { renderer_->snapshot(std::move(completion)); }

void PooledRenderer::destroy() {
    // The destructor calls this again after a host's own `destroy`. The flag makes the second call
    // a no-op, so `lentCount` falls once per wrapper and the pool does not receive the same
    // renderer twice.
    if (returned_.exchange(true)) return;
    --lentCount;
    if (recycles_) return returnToPool(renderer_, pool_);
    // Held strongly until it runs on the main thread: nothing else may still own the renderer.
    auto end = [renderer = renderer_] { renderer->destroy(); };
    if (isMainThread())
        end();
    else
        MainQueue::shared()->async(end);
}

void returnToPool(std::shared_ptr<RendererWebView> renderer, RendererPool& pool) {
    if (!renderer) return;
    // The lambda shares ownership of the renderer but has only a raw pointer to the pool.
    auto giveBack = [renderer, pool = &pool] {
        renderer->setOnMessage(nullptr);
        renderer->setOnDiag(nullptr);
        // Out of the host's container first: the container's end would end the view with it.
        GtkWidget* view = renderer->view();
        // A view without a parent, or no view at all, skips the removal; the renderer is recycled
        // in either case.
        if (GtkWidget* parent = view ? gtk_widget_get_parent(view) : nullptr)
            gtk_container_remove(GTK_CONTAINER(parent), view);
        pool->recycle(renderer);
    };
    if (isMainThread())
        giveBack();
    else
        MainQueue::shared()->async(giveBack);
}

}  // namespace bw
