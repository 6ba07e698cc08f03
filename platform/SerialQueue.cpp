#include "platform/SerialQueue.h"

#include <pthread.h>

#include <array>

#include "platform/ThreadName.h"

namespace bw {

void WorkItem::perform() {
    std::function<void()> block;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        block.swap(block_);
    }
    if (block) block();
}

void WorkItem::cancel() {
    std::function<void()> released;
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    released.swap(block_);
}

bool WorkItem::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

SerialQueue::SerialQueue(std::string label, QualityOfService qos, const Clock* clock)
    : label_(std::move(label)), qos_(qos), loop_(std::make_shared<RunLoop>(clock)) {
    // The worker keeps the loop alive itself, so a detached worker never outlives its loop.
    worker_ = std::thread([loop = loop_, name = label_] {
        setCurrentThreadName(name);
        loop->run();
        loop->discardPending();
    });
}

SerialQueue::~SerialQueue() {
    loop_->post([loop = loop_.get()] { loop->stop(); });
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::async(Block block) { loop_->post(std::move(block)); }

void SerialQueue::async(std::shared_ptr<WorkItem> item) {
    loop_->post([item = std::move(item)] { item->perform(); });
}

std::shared_ptr<WorkItem> SerialQueue::asyncAfter(double delaySeconds, Block block) {
    auto item = WorkItem::make(std::move(block));
    asyncAfter(delaySeconds, item);
    return item;
}

void SerialQueue::asyncAfter(double delaySeconds, std::shared_ptr<WorkItem> item) {
    loop_->addTimer(delaySeconds, [item = std::move(item)] { item->perform(); });
}

SerialQueue& SerialQueue::global(QualityOfService qos) {
    static constexpr std::array classes{QualityOfService::userInteractive, QualityOfService::userInitiated,
                                        QualityOfService::defaultClass, QualityOfService::utility,
                                        QualityOfService::background};
    static constexpr std::array names{"bw.global.ui", "bw.global.user", "bw.global.default",
                                      "bw.global.utility", "bw.global.bg"};
    static std::array<SerialQueue*, classes.size()> queues{};
    static std::once_flag once;
    std::call_once(once, [] {
        // Leaked on purpose: blocks may still be posted while the process exits.
        for (std::size_t i = 0; i < classes.size(); ++i) queues[i] = new SerialQueue(names[i], classes[i]);
    });
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (classes[i] == qos) return *queues[i];
    }
    return *queues[2];
}

}  // namespace bw
