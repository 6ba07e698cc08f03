// A worker thread that runs blocks one at a time in posting order, with one-shot timers and a `sync`
// that answers the block's value; it ends with its owner.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Clock.h"
#include "platform/LoopThread.h"
#include "platform/QualityOfService.h"

namespace bw {

class SerialQueue {
public:
    using Block = LoopThread::Block;
    // Thrown by `sync` when the queue has ended before running the block.
    using Stopped = LoopThread::Stopped;
    // The handle of one timer armed by `after`; `cancel()` from any thread.
    using Scheduled = LoopThread::Scheduled;

    // Timers read `clock`'s media time; nullptr means the system clock.
    explicit SerialQueue(std::string name, QualityOfService qos = QualityOfService::defaultClass,
                         const Clock* clock = nullptr);
    // Runs the blocks already posted, drops timers not yet due, and ends the worker (waited for, or
    // left to finish alone when the queue is destroyed from one of its own blocks).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return thread_.name(); }
    QualityOfService qos() const { return thread_.qos(); }
    bool isCurrent() const { return thread_.isCurrent(); }

    void async(Block block) { thread_.async(std::move(block)); }
    // Negative and NaN delays count as 0.
    std::shared_ptr<Scheduled> after(double delaySeconds, Block block) {
        return thread_.after(delaySeconds, std::move(block));
    }

    // While the queue has nothing to run its worker waits in `wait` instead (see
    // `RunLoop::setIdleWait`), which may read a descriptor of the owner's and post what it finds.
    void setIdleWait(RunLoop::IdleWait wait) { thread_.setIdleWait(std::move(wait)); }

    // Runs `body` on the queue and answers its result (exceptions pass through). On the queue
    // itself it runs inline rather than deadlocking. Throws `Stopped` if the queue ended first.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& body) {
        return thread_.sync(std::forward<F>(body));
    }

    // Process-wide queues for small jobs, one per class, created on first use and never destroyed.
    static SerialQueue& global(QualityOfService qos);

private:
    LoopThread thread_;
};

}  // namespace bw
