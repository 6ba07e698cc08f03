/*
 * Runs blocks either on the main thread or on a serial queue, and lets an executor leave its queue
 * while work is still in flight. A null `queue_` means main thread, so dispatch starts by reading
 * it under `lock_`. Queued work items check it again when they start and pass their blocks to the
 * main thread if the executor has moved. Urgent and paced blocks wait in side lists that a work
 * item on the queue empties. The rest works out the stay-off-main setting, which decides whether a
 * move really happens.
 */
#include "WidgetSandbox/hosting/host/WidgetExecutor.h"

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>

#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/runtime/MainPacer.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"

namespace bw {

namespace {

struct UrgentEntry {
    std::shared_ptr<WidgetExecutor> executor;
    WidgetExecutor::Block block;
};

std::mutex urgentLock;
// Keyed by the queue's address; an entry lives only until that queue's next work item drains it,
// and queued work items keep their queue alive.
std::map<SerialQueue*, std::vector<UrgentEntry>>& urgentTable() {
    // Never freed, so work items still running during process exit find it intact.
    static auto* table = new std::map<SerialQueue*, std::vector<UrgentEntry>>();
    return *table;
}

// The user default, from the application's read-only key file, group "defaults".
std::optional<bool> userDefaultStayOffMain() {
    std::string path = std::string(g_get_user_config_dir()) + "/Strandel/defaults.ini";
    GKeyFile* file = g_key_file_new();
    std::optional<bool> value;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        GError* error = nullptr;
        // A missing or unreadable key also yields FALSE, so only `error` tells "not set" from an
        // explicit false.
        gboolean on = g_key_file_get_boolean(file, "defaults", "BwidgetOffMain", &error);
        if (error)
            g_error_free(error);
        else
            value = on != FALSE;
    }
    g_key_file_free(file);
    return value;
}

}  // namespace

std::shared_ptr<WidgetExecutor> WidgetExecutor::make(std::shared_ptr<SerialQueue> queue) {
    // `make_shared` cannot reach the private constructor.
    return std::shared_ptr<WidgetExecutor>(new WidgetExecutor(std::move(queue)));
}

std::shared_ptr<SerialQueue> WidgetExecutor::makeQueue(const std::string& label) {
    return std::make_shared<SerialQueue>(label, QualityOfService::userInitiated);
}

std::shared_ptr<SerialQueue> WidgetExecutor::currentQueue() const {
    std::lock_guard lock(lock_);
    return queue_;
}

bool WidgetExecutor::isMain() const { return currentQueue() == nullptr; }

bool WidgetExecutor::isCurrent() const {
    auto queue = currentQueue();
    return queue ? queue->isCurrent() : isMainThread();
}

void WidgetExecutor::guardedRun(const std::shared_ptr<SerialQueue>& queue, Block block) {
    // The executor moved after this item was queued. `async` now posts to the main queue, and
    // since the old queue is serial, the forwarded blocks keep their order.
    if (currentQueue() != queue) {
        async(std::move(block));
        return;
    }
    drainUrgent(queue.get());
    block();
}

void WidgetExecutor::async(Block block) {
    auto queue = currentQueue();
    if (!queue) {
        MainQueue::shared()->async(std::move(block));
        return;
    }
    queue->async([self = shared_from_this(), queue, block = std::move(block)]() mutable {
        self->guardedRun(queue, std::move(block));
    });
}

void WidgetExecutor::urgent(Block block) {
    auto queue = currentQueue();
    if (!queue) {
        MainQueue::shared()->async(std::move(block));
        return;
    }
    {
        std::lock_guard lock(urgentLock);
        urgentTable()[queue.get()].push_back({shared_from_this(), std::move(block)});
    }
    // Guarantees a drain even when nothing else is queued. With A and B waiting, the urgent block
    // runs at the start of A, and this item later finds no entry.
    queue->async([queue] { drainUrgent(queue.get()); });
}

void WidgetExecutor::drainUrgent(SerialQueue* queue) {
    std::vector<UrgentEntry> entries;
    {
        std::lock_guard lock(urgentLock);
        auto found = urgentTable().find(queue);
        if (found == urgentTable().end()) return;
        // Taken out under the lock but run after it is released, so an urgent block may itself
        // call `urgent` without deadlocking.
        entries = std::move(found->second);
        urgentTable().erase(found);
    }
    for (auto& entry : entries) {
        // Entries are keyed by queue, not by executor, so each one checks whether its own executor
        // still uses this queue.
        if (entry.executor->currentQueue().get() == queue)
            entry.block();
        else
            MainQueue::shared()->async(std::move(entry.block));
    }
}

void WidgetExecutor::paced(Block block) {
    std::shared_ptr<SerialQueue> queue;
    bool wasQueued;
    {
        // Reading the queue and appending happen under one lock, so a move cannot slip in between
        // them.
        std::lock_guard lock(lock_);
        queue = queue_;
        if (queue) {
            pacedBlocks_.push_back(std::move(block));
            wasQueued = pacedDrainQueued_;
            pacedDrainQueued_ = true;
        }
    }
    if (!queue) {
        MainPacer::shared().enqueue(std::move(block));
        return;
    }
    // Three calls before the drain starts queue one work item: the first sees false, the other two
    // see true and return.
    if (wasQueued) return;
    std::weak_ptr<WidgetExecutor> weak = weak_from_this();
    queue->async([weak, queue] {
        auto self = weak.lock();
        if (!self) return;
        if (self->currentQueue() != queue) {
            MainQueue::shared()->async([weak] {
                if (auto moved = weak.lock()) moved->drainPaced();
            });
            return;
        }
        drainUrgent(queue.get());
        self->drainPaced();
    });
}

void WidgetExecutor::drainPaced() {
    std::vector<Block> blocks;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(lock_);
        blocks.swap(pacedBlocks_);
        // Cleared together with the swap, so a block paced during this drain queues a new one
        // instead of being stranded.
        pacedDrainQueued_ = false;
        queue = queue_;
    }
    if (!queue) {
        for (auto& block : blocks) MainPacer::shared().enqueue(std::move(block));
        return;
    }
    for (auto& block : blocks) {
        // Checked before each block, so urgent work waits for at most one paced block, not the
        // whole batch.
        if (auto now = currentQueue()) drainUrgent(now.get());
        block();
        // Frees the block's captures now instead of at the end of the batch.
        block = nullptr;
    }
}

void WidgetExecutor::after(double delaySeconds, Block block) {
    auto queue = currentQueue();
    if (!queue) {
        MainQueue::shared()->asyncAfter(delaySeconds, std::move(block));
        return;
    }
    queue->after(delaySeconds, [weak = weak_from_this(), block = std::move(block)]() mutable {
        // The destination is chosen when the timer fires, so a move in the meantime sends the
        // block to the main thread. If the executor is gone, the block is dropped.
        if (auto self = weak.lock()) self->async(std::move(block));
    });
}

void WidgetExecutor::moveToMain(Block block) {
    auto queue = currentQueue();
    if (queue && stayOffMain()) {
        // Does not wait for work already on the queue, unlike the real move below.
        MainQueue::shared()->async(std::move(block));
        return;
    }
    if (queue) {
        queue->async([self = shared_from_this(), block = std::move(block)]() mutable {
            {
                std::lock_guard lock(self->lock_);
                // Leaves `queue_` null, which is what makes this a main-thread executor. It runs
                // as a work item, so earlier work finishes first, and `block` is posted before any
                // later item is forwarded.
                self->retiredQueue_ = std::move(self->queue_);
            }
            MainQueue::shared()->async(std::move(block));
        });
        return;
    }
    if (isMainThread())
        block();
    else
        MainQueue::shared()->async(std::move(block));
}

bool WidgetExecutor::initialStayOffMain(const std::optional<std::string>& environment,
                                        const std::optional<bool>& userDefault) {
    // Only the exact text "0" turns it off; "false" leaves it on.
    if (environment) return *environment != "0";
    if (userDefault) return *userDefault;
    return true;
}

bool WidgetExecutor::firstStayOffMain() {
    static const bool first = [] {
        const char* environment = std::getenv("BW_STAY_OFFMAIN");
        return initialStayOffMain(environment ? std::optional<std::string>(environment) : std::nullopt,
                                  environment ? std::nullopt : userDefaultStayOffMain());
    }();
    return first;
}

bool WidgetExecutor::stayOffMain() { return ProcessSettings<HostingSettings>::current()->stayOffMain; }

void WidgetExecutor::setStayOffMain(bool on) {
    ProcessSettings<HostingSettings>::update([on](HostingSettings& settings) { settings.stayOffMain = on; });
}

}  // namespace bw
