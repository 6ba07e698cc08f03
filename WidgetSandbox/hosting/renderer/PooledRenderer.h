// A web-view renderer lent by a renderer pool to one widget host, or made beside the pool when it
// had none ready. A renderer the pool had ready is loaded (or loading) already, so `load` starts
// nothing a second time (a second navigation would drop what the host sent to the first document).
// `destroy` takes the view out of the host's container and either hands the renderer back to the
// pool, which resets it for another widget or ends it, or ends it here.
// Main thread, like the renderers it wraps (their operations post themselves there).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "WidgetSandbox/hosting/host/Renderer.h"

namespace bw {

class RendererPool;
class RendererWebView;

class PooledRenderer final : public Renderer {
public:
    // `loaded`: the pool started the renderer's document already. `recycles`: `destroy` gives the
    // renderer back to `pool` rather than ending it.
    PooledRenderer(std::shared_ptr<RendererWebView> renderer, RendererPool& pool, bool loaded, bool recycles = true);
    ~PooledRenderer() override;

    // A renderer the pool has ready, in `theme`; null when it has none. Main thread.
    static std::shared_ptr<PooledRenderer> take(RendererPool& pool, const std::string& theme, bool recycles = true);

    // Renderers of this kind handed out and not yet given back or ended, in this process.
    static std::int64_t lent();

    const std::shared_ptr<RendererWebView>& webView() const { return renderer_; }
    bool recycles() const { return recycles_; }

    GtkWidget* view() override;
    MessageHandler onMessage() const override;
    void setOnMessage(MessageHandler handler) override;
    DiagHandler onDiag() const override;
    void setOnDiag(DiagHandler handler) override;
    void load() override;
    void send(const std::string& json) override;
    bool acceptsTypedOps() const override;
    void sendOps(const std::vector<WidgetOp>& ops) override;
    void setTheme(const std::string& colorScheme) override;
    void evaluate(const std::string& script, EvaluateCompletion completion) override;
    void snapshot(SnapshotCompletion completion) override;
    void destroy() override;

private:
    const std::shared_ptr<RendererWebView> renderer_;
    RendererPool& pool_;
    const bool recycles_;
    std::atomic<bool> loaded_;
    std::atomic<bool> returned_{false};
};

// Hands `renderer` back to `pool` on the main thread, its handlers cleared and its view taken out of
// whatever container held it; the pool resets it for another widget or ends it. Any thread.
void returnToPool(std::shared_ptr<RendererWebView> renderer, RendererPool& pool);

}  // namespace bw
