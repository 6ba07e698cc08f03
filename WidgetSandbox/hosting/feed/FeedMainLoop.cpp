/*
 * Adapts the GLib main context to plain callbacks: idle work, delayed work and memory-pressure
 * warnings. Each piece of work is copied to the heap, run once by its source and freed by that
 * source's destroy callback. A pressure watch picks one source when built, the memory monitor or a
 * stall file, and both lead to `deliver`, which reduces the level to a critical flag. The
 * callbacks carry a raw pointer to the watch, so its destructor must disconnect them.
 */
#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/ProcessSettings.h"

namespace bw {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, whether or not the work ran, so the heap copy has one
// owner throughout.
void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

void lowMemoryWarning(GMemoryMonitor*, GMemoryMonitorWarningLevel level, gpointer data) {
    static_cast<MemoryPressureWatch*>(data)->deliver(static_cast<int>(level));
}

// GMemoryMonitor's default is a proxy for low-memory-monitor on the system bus, which says nothing
// when that service is not running: it counts only when the service has the name.
bool lowMemoryMonitorRuns() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return false;
    // The call is synchronous and may hold the calling thread for up to 1000 ms. A failed call
    // leaves no reply and counts as not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.LowMemoryMonitor"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

gboolean stallEvent(gint fd, GIOCondition condition, gpointer data) {
    // A fifo standing in for the stall file holds what was written; the stall file needs no read.
    if (condition & G_IO_IN) {
        char buffer[256];
        // This loop ends only because the descriptor is opened with O_NONBLOCK: an emptied fifo
        // then fails the read instead of blocking the main loop.
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    const bool ended = condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL);  // the trigger is gone
    return static_cast<MemoryPressureWatch*>(data)->stallFileEvent(ended) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

MemoryPressureWatch::StallSource MemoryPressureWatch::stallSource() {
    return ProcessSettings<Settings>::current()->stallSource;
}

void runWhenMainLoopIdle(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, runOnce, new Work(std::move(work)), deleteWork);
}

void runOnMainLoopAfter(double seconds, std::function<void()> work) {
    double ms = std::ceil(seconds * 1000);
    // Written as a negation so that NaN, which fails every comparison, also becomes 0. For
    // example, 0.0123 s gives 12.3 and is rounded up to 13 ms.
    if (!(ms > 0)) ms = 0;
    const double cap = static_cast<double>(std::numeric_limits<guint>::max());
    const guint interval = ms >= cap ? std::numeric_limits<guint>::max() : static_cast<guint>(ms);
    g_timeout_add_full(G_PRIORITY_DEFAULT, interval, runOnce, new Work(std::move(work)), deleteWork);
}

MemoryPressureWatch::MemoryPressureWatch(std::function<void(bool critical)> onPressure)
    : onPressure_(std::move(onPressure)) {
    const auto source = stallSource();
    if (source.monitorFirst && lowMemoryMonitorRuns()) {
        if (GMemoryMonitor* monitor = g_memory_monitor_dup_default()) {
            monitor_ = monitor;
            handler_ = g_signal_connect(monitor, "low-memory-warning", G_CALLBACK(lowMemoryWarning), this);
            return;
        }
    }
    watchStalls(source);
}

bool MemoryPressureWatch::watchStalls(const StallSource& source) {
    const int fd = open(source.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel reads the trigger as a string: its NUL goes with it.
    if (!source.trigger.empty() &&
        write(fd, source.trigger.c_str(), source.trigger.size() + 1) != static_cast<ssize_t>(source.trigger.size() + 1)) {
        close(fd);
        return false;
    }
    GIOCondition condition = G_IO_ERR;
    if (source.events & POLLPRI) condition = GIOCondition(condition | G_IO_PRI);
    if (source.events & POLLIN) condition = GIOCondition(condition | G_IO_IN);
    // The kernel ties a trigger to its open descriptor, so the file stays open until the
    // destructor.
    stallFile_ = fd;
    stallWatch_ = g_unix_fd_add(fd, condition, stallEvent, this);
    return true;
}

MemoryPressureWatch::~MemoryPressureWatch() {
    if (stallWatch_) g_source_remove(stallWatch_);
    if (stallFile_ >= 0) close(stallFile_);
    if (!monitor_) return;
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
}

bool MemoryPressureWatch::stallFileEvent(bool ended) {
    if (ended) {
        // Returning false makes GLib remove the source; forgetting the id here keeps the
        // destructor from removing it again.
        stallWatch_ = 0;
        return false;
    }
    deliver(G_MEMORY_MONITOR_WARNING_LEVEL_LOW);
    return true;
}

void MemoryPressureWatch::deliver(int level) {
    // GLib's low (50) and medium (100) levels give false, and critical (255) gives true.
    if (onPressure_) onPressure_(level >= G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL);
}

}  // namespace bw
