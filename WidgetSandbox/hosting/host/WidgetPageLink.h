// The host's line to the page inside its renderer: every message for the page, held in order until
// the page reports that it is ready, and the one layout query the engine may be waiting on.
//
// Threads: the outgoing queue belongs to the host's executor (checked in debug builds), except
// `hold`, which only the constructing thread calls before the host is shared. A layout query is
// waited for on the engine's thread, at most `timeout` seconds; `resolveWaiting` may be called from
// any thread. The renderer itself is called only from the executor.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxEngineDelegate.h"
#include "WidgetSandbox/hosting/host/Renderer.h"
#include "WidgetSandbox/hosting/host/RendererCapabilities.h"
#include "WidgetSandbox/hosting/host/WidgetExecutor.h"

namespace bw {

class WidgetPageLink {
public:
    struct Outgoing {
        enum class Kind { json, ops, beginTask, endTask };
        Kind kind = Kind::json;
        std::string json;
        std::vector<WidgetOp> ops;
    };
    // A layout query the engine waits for: numbered once it is sent to the page.
    struct PendingQuery {
        std::binary_semaphore semaphore{0};
        int64_t id = 0;
        std::string json = "null";
        std::optional<std::vector<uint8_t>> binary;
    };

    WidgetPageLink(std::shared_ptr<WidgetExecutor> executor, std::shared_ptr<Renderer> renderer);

    const std::shared_ptr<Renderer>& renderer() const { return renderer_; }
    // What the renderer answered, and which optional interfaces it has, when the link was made.
    bool typedOps() const { return typedOps_; }
    const RendererCapabilities& capabilities() const { return capabilities_; }

    // Constructing thread, before the host is shared: queues a message for the page.
    void hold(std::string json);
    // Executor: sent at once when the page is ready, else queued. Nothing after `close`.
    void send(const std::string& json);
    void deliver(Outgoing entry);
    // Executor: the page is ready; sends what waited. False when it was ready before.
    bool open();
    bool isOpen() const;
    // Executor: nothing is sent or queued from now on.
    void close();

    // Engine's thread: sends `query` through `prepare` (which validates it, then calls `sendQuery`
    // on the executor) and waits for the page's answer, or answers {"error":"timeout"}.
    LayoutQueryAnswer ask(double timeout, const std::function<void(std::shared_ptr<PendingQuery>)>& prepare);
    // Executor: numbers the validated query and sends it; a refused one is answered at once.
    void sendQuery(std::optional<std::string> text, const std::shared_ptr<PendingQuery>& pending);
    // Executor: the page's answer to query `id`; dropped when no query with that number waits.
    void answer(int64_t id, std::string json, std::optional<std::vector<uint8_t>> binary);
    // Any thread: answers whichever query waits.
    void resolveWaiting(std::string json, std::optional<std::vector<uint8_t>> binary);

private:
    void checkOnExecutor() const;
    void sendNow(const Outgoing& entry);

    const std::shared_ptr<WidgetExecutor> executor_;
    const std::shared_ptr<Renderer> renderer_;
    const bool typedOps_;
    const RendererCapabilities capabilities_;

    // Executor only.
    bool ready_ = false;
    bool closed_ = false;
    std::deque<Outgoing> pending_;
    int64_t qid_ = 0;

    std::mutex queryLock_;
    std::shared_ptr<PendingQuery> pendingQuery_;
};

}  // namespace bw
