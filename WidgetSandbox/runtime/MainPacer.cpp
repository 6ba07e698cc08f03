#include "WidgetSandbox/runtime/MainPacer.h"

namespace bw {

MainPacer& MainPacer::shared() {
    // Never destroyed: items may still be enqueued while the process exits.
    static auto* pacer = new std::shared_ptr<MainPacer>(make(MainQueue::shared()));
    return **pacer;
}

std::shared_ptr<MainPacer> MainPacer::make(std::shared_ptr<MainQueue> queue, const Clock* clock) {
    return std::shared_ptr<MainPacer>(new MainPacer(std::move(queue), clock));
}

void MainPacer::enqueue(Item item) {
    bool wasScheduled;
    {
        std::lock_guard lock(lock_);
        queue_.push_back(std::move(item));
        wasScheduled = scheduled_;
        scheduled_ = true;
    }
    if (!wasScheduled) mainQueue_->async([self = shared_from_this()] { self->drain(); });
}

void MainPacer::drain() {
    double start = clock().mediaTime();
    for (;;) {
        Item item;
        {
            std::lock_guard lock(lock_);
            if (queue_.empty()) {
                scheduled_ = false;
                return;
            }
            // Taken off the front at once, so a run that never empties (an item that enqueues
            // itself again) holds only its pending items.
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        item();
        item = nullptr;  // released as soon as it has run
        if (clock().mediaTime() - start > budget_) break;
    }
    // Continue on a later turn; `scheduled_` stays set so enqueue schedules nothing meanwhile.
    mainQueue_->asyncAfter(0, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

}  // namespace bw
