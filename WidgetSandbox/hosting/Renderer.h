// What a widget host expects of the thing that turns validated document ops into pixels, and of
// its optional side channels.
//
// Threads: `Renderer` prescribes none. The web-view renderer is made and used on the main thread and
// calls back there; a renderer that runs on its host's executor, which may be a private serial
// queue, is given the means to reach it through `setScheduler`. Holders keep renderers as
// `std::shared_ptr<Renderer>`; the optional capabilities are operations with defaults that do
// nothing, so a host never needs to find out a renderer's type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "WidgetSandbox/hosting/WidgetPaintLimit.h"
#include "WidgetSandbox/protocol/WidgetOp.h"

typedef struct _GtkWidget GtkWidget;

namespace bw {

class QuickJSContext;

// How a renderer reaches its host's executor. The host's callbacks hold the executor weakly: once it
// is gone `async`, `after` and `urgent` drop their blocks, `isMain` answers true and `isCurrent`
// whether the caller is on the main thread.
struct RendererScheduler {
    using Block = std::function<void()>;

    std::function<void(Block)> async;
    std::function<void(double delaySeconds, Block)> after;
    std::function<bool()> isCurrent;
    // Before the executor's other queued work that has not started.
    std::function<void(Block)> urgent;
    // True when the executor runs its work on the main thread (has no private queue).
    std::function<bool()> isMain;
};

class Renderer {
public:
    // One JSON text posted by the page.
    using MessageHandler = std::function<void(const std::string& json)>;
    using DiagHandler = std::function<void(const std::string& code, const std::string& detail)>;
    using EvaluateCompletion = std::function<void(std::optional<std::string> result)>;
    using SnapshotCompletion = std::function<void(std::optional<Image> image)>;

    virtual ~Renderer() = default;

    // The view the host places in its container, sized with it. Owned by the renderer.
    virtual GtkWidget* view() = 0;

    // Empty handlers mean none.
    virtual MessageHandler onMessage() const = 0;
    virtual void setOnMessage(MessageHandler handler) = 0;
    virtual DiagHandler onDiag() const = 0;
    virtual void setOnDiag(DiagHandler handler) = 0;

    // Starts the document; the page then posts its ready message through `onMessage`.
    virtual void load() = 0;
    // One host message for the page; sent only after the page reported ready.
    virtual void send(const std::string& json) = 0;
    // Read once by the host: whether batches should arrive as records through `sendOps`.
    virtual bool acceptsTypedOps() const { return false; }
    // By default one `send` of {"type":"ops","ops":<op JSON>}, also for an empty batch.
    virtual void sendOps(const std::vector<WidgetOp>& ops);
    // "light" or "dark".
    virtual void setTheme(const std::string& colorScheme) = 0;
    virtual void evaluate(const std::string& script, EvaluateCompletion completion) = 0;
    // By default answers none at once, on the calling thread.
    virtual void snapshot(SnapshotCompletion completion);
    // Ends the renderer for good.
    virtual void destroy() = 0;

    // True for a renderer that does its work on its host's executor instead of the main thread. A
    // host hands its renderer the executor through `setScheduler` once, at its construction; by
    // default a renderer works on the main thread and ignores it.
    virtual bool runsOnHostExecutor() const { return false; }
    virtual void setScheduler(RendererScheduler scheduler);
    // What `setScheduler` gave, for the renderer's side channels; empty callbacks before that and
    // for a renderer on the main thread.
    virtual RendererScheduler scheduler() const { return {}; }

    // Read once by the host: whether the renderer is told where each engine task begins and ends,
    // in order with the op batches, through `beginTask` and `endTask`.
    virtual bool wantsTaskBounds() const { return false; }
    virtual void beginTask() {}
    virtual void endTask() {}

    // Reports a paint budget excess to `onMessage` exactly as the page does, synchronously:
    // {"type":"limit","code":"<raw value>","count":<count, negatives as 0>}. Nothing without a handler.
    void limitExceeded(WidgetPaintLimit limit, int64_t count);
};

// A host's optional per-widget extra, made from the factories in the host's options.
class WidgetSideChannel {
public:
    virtual ~WidgetSideChannel() = default;

    virtual Renderer::DiagHandler onDiag() const = 0;
    virtual void setOnDiag(Renderer::DiagHandler handler) = 0;
    // On the engine's thread, once the engine has booted.
    virtual void install(QuickJSContext& context) = 0;
    virtual void connect(std::shared_ptr<Renderer> renderer) = 0;
    // The host's effective visibility: owner visible and container in a window.
    virtual void setVisible(bool visible) = 0;
    // Called once, when the host is destroyed.
    virtual void destroy() = 0;
};

}  // namespace bw
