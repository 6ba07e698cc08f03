// What the feed needs of the GLib main context: one-shot idle work, timeouts and low-memory
// warnings. All of it runs on the thread that iterates the default main context (the main thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace bw {

// Runs `work` once, when the main context has nothing more urgent, but ahead of GTK's relayout and
// redraw, so widgets a tick creates appear in the same frame.
void runWhenMainLoopIdle(std::function<void()> work);
// Runs `work` once after `seconds` (rounded up to whole milliseconds; negative or NaN counts as 0).
void runOnMainLoopAfter(double seconds, std::function<void()> work);

// Follows low-memory warnings while it exists; `onPressure` receives whether the warning was
// critical. The source is GMemoryMonitor where its service (low-memory-monitor) runs; otherwise the
// kernel's pressure-stall trigger: a trigger written to the stall file, whose events poll() reports
// as priority data (warnings, never critical). Made and destroyed on the main thread.
class MemoryPressureWatch {
public:
    struct StallSource {
        std::string path = "/proc/pressure/memory";
        // Written (with its terminating NUL) when the file is opened; empty writes none. Some task
        // stalled 150 ms within 2 s: the shortest window an unprivileged process may ask for.
        std::string trigger = "some 150000 2000000";
        // The poll() events that mean pressure; anything read is discarded.
        short events = 0x002;  // POLLPRI
        // Whether GMemoryMonitor is asked first.
        bool monitorFirst = true;
        bool operator==(const StallSource&) const = default;
    };
    // The feed layer's part of the library's configuration (`ProcessSettings<Settings>`).
    struct Settings {
        // The source of watches made while these settings are in force (tests drive a fifo through
        // it, or none).
        StallSource stallSource;
    };
    static StallSource stallSource();

    explicit MemoryPressureWatch(std::function<void(bool critical)> onPressure);
    ~MemoryPressureWatch();
    MemoryPressureWatch(const MemoryPressureWatch&) = delete;
    MemoryPressureWatch& operator=(const MemoryPressureWatch&) = delete;

    // The handler as the monitor would call it, for a GLib warning level.
    void deliver(int level);
    // The stall file's event as the main loop reports it; false when the file ended (the watch
    // stops).
    bool stallFileEvent(bool ended);

private:
    bool watchStalls(const StallSource& source);

    std::function<void(bool)> onPressure_;
    void* monitor_ = nullptr;
    unsigned long handler_ = 0;
    int stallFile_ = -1;
    unsigned stallWatch_ = 0;
};

}  // namespace bw
