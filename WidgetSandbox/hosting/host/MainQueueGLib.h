// The main queue of a process that runs GTK: blocks and timers on the GLib default main context,
// which the GTK main thread iterates. Blocks run in posting order and never inline, also when
// posted from the main thread itself (g_main_context_invoke would run them inline).
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/MainQueue.h"

namespace bw {

class MainQueueGLib final : public MainQueue, public std::enable_shared_from_this<MainQueueGLib> {
public:
    static std::shared_ptr<MainQueueGLib> make();
    // Makes one and installs it as the process's main queue; call on the main thread before
    // anything uses `MainQueue::shared()`. Answers the installed queue.
    static std::shared_ptr<MainQueueGLib> install();

    void async(Block block) override;
    // Rounded up to whole milliseconds; negative and NaN delays count as 0.
    void asyncAfter(double delaySeconds, Block block) override;
    // True on the thread that owns the default main context, or on the process's main thread.
    bool isCurrent() const override;

private:
    MainQueueGLib() = default;
    void drain();

    std::mutex lock_;
    std::deque<Block> blocks_;
    bool drainScheduled_ = false;
};

}  // namespace bw
