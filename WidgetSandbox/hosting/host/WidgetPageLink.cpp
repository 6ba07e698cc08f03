/*
 * Carries messages from the host to the page and brings back the answer to a layout query. Until
 * `open` messages queue, then they go straight to the renderer; after `close` new ones are
 * dropped. A query blocks its caller in `ask` on a semaphore while the executor sends it and
 * receives the answer. The queue belongs to the executor, and the one waiting query is shared
 * under `queryLock_`.
 */
#include "WidgetSandbox/hosting/host/WidgetPageLink.h"

#include <chrono>

#include "platform/ThreadCheck.h"

namespace bw {

WidgetPageLink::WidgetPageLink(std::shared_ptr<WidgetExecutor> executor, std::shared_ptr<Renderer> renderer)
    : executor_(std::move(executor)),
      renderer_(std::move(renderer)),
      typedOps_(renderer_->acceptsTypedOps()),
      capabilities_(RendererCapabilities::of(*renderer_)) {}

void WidgetPageLink::checkOnExecutor() const {
    checkThat([&] { return executor_->isCurrent(); }, "WidgetPageLink", "its host's executor");
}

// Queues whatever the state, so what is held goes out only with the flush in `open`.
void WidgetPageLink::hold(std::string json) { pending_.push_back({Outgoing::Kind::json, std::move(json), {}}); }

void WidgetPageLink::send(const std::string& json) { deliver({Outgoing::Kind::json, json, {}}); }

void WidgetPageLink::deliver(Outgoing entry) {
    checkOnExecutor();
    if (closed_) return;
    if (!ready_) {
        pending_.push_back(std::move(entry));
        return;
    }
    sendNow(entry);
}

void WidgetPageLink::sendNow(const Outgoing& entry) {
    switch (entry.kind) {
        case Outgoing::Kind::json:
            renderer_->send(entry.json);
            break;
        case Outgoing::Kind::ops:
            renderer_->sendOps(entry.ops);
            break;
        case Outgoing::Kind::beginTask:
            // A renderer without the task capability skips the task marks; its messages and ops
            // are unaffected.
            if (capabilities_.task) capabilities_.task->beginTask();
            break;
        case Outgoing::Kind::endTask:
            if (capabilities_.task) capabilities_.task->endTask();
            break;
    }
}

bool WidgetPageLink::open() {
    checkOnExecutor();
    if (ready_) return false;
    ready_ = true;
    // The queue is moved out before sending, so the loop does not walk a list that could grow
    // under it. Entries go out in the order they came.
    auto waiting = std::move(pending_);
    pending_.clear();
    for (const auto& entry : waiting) sendNow(entry);
    return true;
}

bool WidgetPageLink::isOpen() const {
    checkOnExecutor();
    return ready_;
}

void WidgetPageLink::close() {
    checkOnExecutor();
    closed_ = true;
}

LayoutQueryAnswer WidgetPageLink::ask(double timeout,
                                      const std::function<void(std::shared_ptr<PendingQuery>)>& prepare) {
    auto pending = std::make_shared<PendingQuery>();
    {
        std::lock_guard lock(queryLock_);
        // Set before `prepare`, so an answer that comes at once finds the query waiting.
        pendingQuery_ = pending;
    }
    prepare(pending);
    if (!pending->semaphore.try_acquire_for(std::chrono::duration<double>(timeout))) {
        std::lock_guard lock(queryLock_);
        // Still registered means nobody has answered. Clearing it under the lock settles the race:
        // a later answer finds nothing to resolve.
        if (pendingQuery_ == pending) {
            pendingQuery_ = nullptr;
            return {"{\"error\":\"timeout\"}", std::nullopt};
        }
    } else {
        return {pending->json, pending->binary};
    }
    // Answered between the timeout and taking the lock: the answer counts.
    pending->semaphore.acquire();
    return {pending->json, pending->binary};
}

void WidgetPageLink::sendQuery(std::optional<std::string> text, const std::shared_ptr<PendingQuery>& pending) {
    checkOnExecutor();
    if (closed_) {
        resolveWaiting("{\"error\":\"dead\"}", std::nullopt);
        return;
    }
    if (!text) {
        resolveWaiting("{\"error\":\"invalid query\"}", std::nullopt);
        return;
    }
    // A fresh id for each query lets `answer` tell them apart: if 7 timed out and 8 is waiting, a
    // late answer to 7 is ignored.
    ++qid_;
    {
        std::lock_guard lock(queryLock_);
        pending->id = qid_;
    }
    send("{\"type\":\"query\",\"qid\":" + std::to_string(qid_) + ",\"query\":" + *text + "}");
}

void WidgetPageLink::answer(int64_t id, std::string json, std::optional<std::vector<uint8_t>> binary) {
    {
        std::lock_guard lock(queryLock_);
        if (!pendingQuery_ || pendingQuery_->id != id) return;
    }
    resolveWaiting(std::move(json), std::move(binary));
}

void WidgetPageLink::resolveWaiting(std::string json, std::optional<std::vector<uint8_t>> binary) {
    std::shared_ptr<PendingQuery> pending;
    {
        std::lock_guard lock(queryLock_);
        // Taking the query out under the lock lets one resolver win, so the semaphore is released
        // once per query.
        pending.swap(pendingQuery_);
    }
    if (!pending) return;
    // Both fields are written before the release, because the waiting thread reads them without
    // the lock as soon as it wakes.
    pending->json = std::move(json);
    pending->binary = std::move(binary);
    pending->semaphore.release();
}

}  // namespace bw
