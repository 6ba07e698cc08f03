// Boots widgets ahead of need, each on one of a few private serial queues with a ready-made shell,
// and hands each out as a `WidgetPrepared` that reports when its first content is on screen.
// Tracked preparations are bounded: past `outstandingLimit` the oldest is discarded.
//
// Threads: `prepare` is called from outside the preparer's queues (the main thread) and waits while
// the host is built on the queue it is bound to, where its readiness is then followed; a host maker
// must therefore never wait for the main thread. A `WidgetPrepared` may be read and waited on from
// any thread; `onReady` runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

#include "WidgetSandbox/hosting/bubble/PreparableHost.h"
#include "WidgetSandbox/protocol/WidgetTheme.h"
#include "platform/SerialQueue.h"

namespace bw {

class WidgetPrepared : public std::enable_shared_from_this<WidgetPrepared> {
public:
    WidgetPrepared(std::shared_ptr<PreparableHost> host, double width, WidgetTheme theme);
    WidgetPrepared(const WidgetPrepared&) = delete;
    WidgetPrepared& operator=(const WidgetPrepared&) = delete;

    const std::shared_ptr<PreparableHost>& host() const { return host_; }
    double width() const { return width_; }
    const WidgetTheme& theme() const { return theme_; }
    double startedAt() const { return startedAt_; }

    double height() const;
    bool isReady() const;
    std::optional<double> readyLatency() const;
    bool isAdopted() const;

    // Waits at most `timeout` seconds for readiness; never blocks for 0 or less.
    bool wait(double timeout);
    // Runs on the main queue once ready (at once, there, when already ready).
    void setOnReady(std::function<void(const std::shared_ptr<WidgetPrepared>&)> onReady);
    // The host, once; none after an adoption or a discard.
    std::shared_ptr<PreparableHost> adopt();
    // Destroys the host unless it was adopted, and leaves the preparer's tables.
    void discard();

private:
    friend class WidgetPreparer;
    // A published change of the host (on its executor).
    void readinessUpdate(const HostReport& d);

    const std::shared_ptr<PreparableHost> host_;
    const double width_;
    const WidgetTheme theme_;
    const double startedAt_;

    mutable std::mutex lock_;
    std::counting_semaphore<> done_{0};
    bool signaled_ = false;
    double height_ = 0;
    bool ready_ = false;
    std::optional<double> readyAt_;
    bool adopted_ = false;
    std::function<void(const std::shared_ptr<WidgetPrepared>&)> onReady_;
};

class WidgetPreparer {
public:
    WidgetPreparer() = delete;

    // What the shell pool hands out for a width, waiting at most that long; null when none came.
    using ShellSource = std::function<std::shared_ptr<void>(double width, double wait)>;
    // Builds a host with the shell, its executor bound to `queue`; null when construction failed.
    // Runs on `queue`.
    using HostMaker = std::function<std::shared_ptr<PreparableHost>(const std::shared_ptr<void>& shell,
                                                                    SerialQueue& queue)>;

    // The preparer's part of the library's configuration (`ProcessSettings<Settings>`).
    struct Settings {
        // None: the linked one (`installLinkedShellSource`), when a library installed one.
        ShellSource shellSource;
        // Read when the queues are first made; 0 or below makes one.
        std::int64_t queueCount = 2;
        // Most tracked prepared hosts kept alive.
        std::int64_t outstandingLimit = 16;
        // Longest wait for a shell (seconds).
        double shellWait = 0.01;
    };

    // The source used while the settings name none: the hosted bubbles' library installs one over
    // the shared shell pool as the program starts (every program linking it runs that installer), and
    // the pool gets its factory when the source is first asked for a shell.
    static void installLinkedShellSource(ShellSource source);
    static std::shared_ptr<WidgetPrepared> prepare(double width, const WidgetTheme& theme,
                                                   const HostMaker& makeHost, bool tracked);
    // The caller took over a tracked prepared host: it leaves the tables, its host untouched.
    static void adopted(const WidgetPrepared& prepared);
    // The next preparer queue, round robin ("widget.prepare.0", "widget.prepare.1", ...).
    static SerialQueue& nextQueue();

    static std::int64_t outstandingCount();
    // Those of the settings in force; setting one replaces that one field.
    static std::int64_t queueCount();
    static void setQueueCount(std::int64_t count);
    static std::int64_t outstandingLimit();
    static void setOutstandingLimit(std::int64_t limit);
    static double shellWait();
    static void setShellWait(double seconds);
    static std::int64_t started();
    static std::int64_t evicted();

private:
    friend class WidgetPrepared;
    static void forget(const WidgetPrepared& prepared);
};

}  // namespace bw
