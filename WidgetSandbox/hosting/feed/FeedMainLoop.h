// What the feed needs of the GLib main context: one-shot idle work, timeouts and low-memory
// warnings. All of it runs on the thread that iterates the default main context (the main thread).
#pragma once

#include <functional>
#include <memory>

namespace bw {

// Runs `work` once, when the main context has nothing more urgent, but ahead of GTK's relayout and
// redraw, so widgets a tick creates appear in the same frame.
void runWhenMainLoopIdle(std::function<void()> work);
// Runs `work` once after `seconds` (rounded up to whole milliseconds; negative or NaN counts as 0).
void runOnMainLoopAfter(double seconds, std::function<void()> work);

// Follows GMemoryMonitor's low-memory warnings while it exists; `onPressure` receives whether the
// warning was critical. Made and destroyed on the main thread.
class MemoryPressureWatch {
public:
    explicit MemoryPressureWatch(std::function<void(bool critical)> onPressure);
    ~MemoryPressureWatch();
    MemoryPressureWatch(const MemoryPressureWatch&) = delete;
    MemoryPressureWatch& operator=(const MemoryPressureWatch&) = delete;

    // The handler as the monitor would call it, for a GLib warning level.
    void deliver(int level);

private:
    std::function<void(bool)> onPressure_;
    void* monitor_ = nullptr;
    unsigned long handler_ = 0;
};

}  // namespace bw
