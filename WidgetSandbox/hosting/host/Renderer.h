// What a widget host expects of the thing that turns validated document ops into pixels, and of
// its optional side channels.
//
// Threads: `Renderer` prescribes none. The web-view renderer is made and used on the main thread and
// calls back there; a renderer that also conforms to `ScheduledRenderer` is given the means to reach
// its host's executor, which may be a private serial queue. Holders keep renderers as
// `std::shared_ptr<Renderer>`; the optional capabilities are found with `dynamic_cast`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "WidgetSandbox/hosting/host/WidgetPaintLimit.h"
#include "WidgetSandbox/protocol/WidgetOp.h"

typedef struct _GtkWidget GtkWidget;

namespace bw {

class QuickJSContext;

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

    // Reports a paint budget excess to `onMessage` exactly as the page does, synchronously:
    // {"type":"limit","code":"<raw value>","count":<count, negatives as 0>}. Nothing without a handler.
    void limitExceeded(WidgetPaintLimit limit, int64_t count);
};

// Told where each engine task begins and ends, in order with the op batches.
class TaskRenderer {
public:
    virtual ~TaskRenderer() = default;
    virtual void beginTask() = 0;
    virtual void endTask() = 0;
};

// A renderer that runs work on its host's executor. The host sets all five in its initialiser; each
// holds the executor weakly. Once the executor is gone the three scheduling callbacks drop their
// blocks, `scheduleIsMain` answers true and `scheduleIsCurrent` whether the caller is the main thread.
class ScheduledRenderer {
public:
    using Block = std::function<void()>;

    virtual ~ScheduledRenderer() = default;

    std::function<void(Block)> scheduleAsync;
    std::function<void(double delaySeconds, Block)> scheduleAfter;
    std::function<bool()> scheduleIsCurrent;
    std::function<void(Block)> scheduleUrgent;
    // True when the executor runs its work on the main thread (has no private queue).
    std::function<bool()> scheduleIsMain;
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
