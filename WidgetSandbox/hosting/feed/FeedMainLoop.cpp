#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"

#include <gio/gio.h>

#include <cmath>
#include <limits>

namespace bw {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

void lowMemoryWarning(GMemoryMonitor*, GMemoryMonitorWarningLevel level, gpointer data) {
    static_cast<MemoryPressureWatch*>(data)->deliver(static_cast<int>(level));
}

}  // namespace

void runWhenMainLoopIdle(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, runOnce, new Work(std::move(work)), deleteWork);
}

void runOnMainLoopAfter(double seconds, std::function<void()> work) {
    double ms = std::ceil(seconds * 1000);
    if (!(ms > 0)) ms = 0;
    const double cap = static_cast<double>(std::numeric_limits<guint>::max());
    const guint interval = ms >= cap ? std::numeric_limits<guint>::max() : static_cast<guint>(ms);
    g_timeout_add_full(G_PRIORITY_DEFAULT, interval, runOnce, new Work(std::move(work)), deleteWork);
}

MemoryPressureWatch::MemoryPressureWatch(std::function<void(bool critical)> onPressure)
    : onPressure_(std::move(onPressure)) {
    GMemoryMonitor* monitor = g_memory_monitor_dup_default();
    if (!monitor) return;
    monitor_ = monitor;
    handler_ = g_signal_connect(monitor, "low-memory-warning", G_CALLBACK(lowMemoryWarning), this);
}

MemoryPressureWatch::~MemoryPressureWatch() {
    if (!monitor_) return;
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
}

void MemoryPressureWatch::deliver(int level) {
    if (onPressure_) onPressure_(level >= G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL);
}

}  // namespace bw
