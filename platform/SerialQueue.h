// A worker thread that runs blocks one at a time in posting order, with delayed and cancellable
// items and a `sync` that answers the block's value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/Clock.h"
#include "platform/QualityOfService.h"
#include "platform/SyncCall.h"
#include "platform/RunLoop.h"

namespace bw {

// A block that can be cancelled until it starts. It runs at most once; its captures are released
// once it has run or been cancelled.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
    static std::shared_ptr<WorkItem> make(std::function<void()> block) {
        return std::make_shared<WorkItem>(std::move(block));
    }

    void perform();
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex mutex_;
    std::function<void()> block_;
    bool cancelled_ = false;
};

class SerialQueue {
public:
    using Block = std::function<void()>;

    // Delays are measured on `clock`'s media time; nullptr means the system clock.
    explicit SerialQueue(std::string label, QualityOfService qos = QualityOfService::defaultClass,
                         const Clock* clock = nullptr);
    // Runs the blocks already posted, drops delayed items not yet due, and ends the worker (joined,
    // or detached when the queue is destroyed from one of its own blocks).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    QualityOfService qos() const { return qos_; }
    bool isCurrent() const { return loop_->isCurrent(); }

    void async(Block block);
    void async(std::shared_ptr<WorkItem> item);
    // Negative and NaN delays count as 0.
    std::shared_ptr<WorkItem> asyncAfter(double delaySeconds, Block block);
    void asyncAfter(double delaySeconds, std::shared_ptr<WorkItem> item);

    // Runs `body` on the queue and answers its result (exceptions pass through). On the queue
    // itself it runs inline rather than deadlocking. If the block is dropped unrun (the queue ended
    // first), throws std::runtime_error instead of waiting for ever.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& body);

    // Process-wide queues for small jobs, one per class, created on first use and never destroyed.
    static SerialQueue& global(QualityOfService qos);

private:
    std::string label_;
    QualityOfService qos_;
    std::shared_ptr<RunLoop> loop_;
    std::thread worker_;
};

template <typename F>
std::invoke_result_t<F&> SerialQueue::sync(F&& body) {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return body();
    return detail::syncCall<R>(
        body, [this](Block block) { async(std::move(block)); },
        [this] { throw std::runtime_error("serial queue " + label_ + " has ended"); });
}

}  // namespace bw
