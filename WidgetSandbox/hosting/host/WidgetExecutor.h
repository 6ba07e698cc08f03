// Where one widget host does its work: paced on the main thread, or on a private serial queue made
// by `makeQueue`. A queue executor can move to the main thread once, while work is in flight,
// without losing or reordering that work.
//
// Threads: every operation may be called from any thread. `lock_` guards the queue and the paced
// list and is never held while a block runs or is dispatched. Urgent blocks of a queue live in one
// process-wide table under its own mutex and run at the start of the next work item on that queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace bw {

class WidgetExecutor final : public std::enable_shared_from_this<WidgetExecutor> {
public:
    using Block = std::function<void()>;

    // No queue: a main-thread executor.
    static std::shared_ptr<WidgetExecutor> make(std::shared_ptr<SerialQueue> queue = nullptr);
    // A serial queue of user-initiated class for `make`.
    static std::shared_ptr<SerialQueue> makeQueue(const std::string& label);

    bool isMain() const;
    // On the executor's queue, or on the main thread for a main-thread executor.
    bool isCurrent() const;

    void async(Block block);
    // Before the executor's other queued work that has not started.
    void urgent(Block block);
    // Main thread: through the process's `MainPacer`. Queue: coalesced into one drain.
    void paced(Block block);
    void after(double delaySeconds, Block block);
    // Leaves the queue for the main thread after the work queued so far, then runs `block` there.
    // With `stayOffMain` on only `block` goes to the main queue and the executor keeps its queue.
    void moveToMain(Block block);

    // That of the hosting settings in force (`HostingSettings`); setting it replaces that one field.
    static bool stayOffMain();
    static void setStayOffMain(bool on);
    // The default value, computed once per process: "BW_STAY_OFFMAIN" (on unless exactly "0"), else
    // the user default "BwidgetOffMain", else on.
    static bool firstStayOffMain();
    // The first value from the environment variable's text and the user default, when present.
    static bool initialStayOffMain(const std::optional<std::string>& environment,
                                   const std::optional<bool>& userDefault);

private:
    explicit WidgetExecutor(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<SerialQueue> currentQueue() const;
    void guardedRun(const std::shared_ptr<SerialQueue>& queue, Block block);
    void drainPaced();
    static void drainUrgent(SerialQueue* queue);

    mutable std::mutex lock_;
    std::shared_ptr<SerialQueue> queue_;
    // The queue left by a move to the main thread, kept so its armed timers still fire and hand
    // their blocks on to the main thread.
    std::shared_ptr<SerialQueue> retiredQueue_;
    std::vector<Block> pacedBlocks_;
    bool pacedDrainQueued_ = false;
};

}  // namespace bw
