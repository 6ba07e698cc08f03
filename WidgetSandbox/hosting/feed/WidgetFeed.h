// Keeps the widgets of the client's scrolling views within budget. Each attached space is measured
// on every tick (viewport, scroll velocity, the slots near it), planned with `WidgetFeedPlanner` and
// the plan applied through the slots' callbacks. Beside the ticks the feed accounts the snapshots
// that slots keep, evicts the least recently used beyond its budget, and shrinks its budgets for a
// while after memory pressure.
//
// Main thread only, without locks: the application, the scheduler, the delays and the pressure
// handler all run there, and every slot callback runs synchronously inside the feed's operations.
// Callbacks may call back into the feed. Spaces, slots and pending work are held weakly.
//
// The feed never watches scrolling itself: a space's owner calls `setNeedsUpdate()` whenever its
// viewport or the placement of its seats changes. Requests made in one pass of the main loop become
// one tick, run before the loop next draws and sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "WidgetSandbox/hosting/feed/WidgetFeedPlanner.h"
#include "WidgetSandbox/hosting/feed/WidgetFeedPolicy.h"
#include "WidgetSandbox/hosting/feed/WidgetFeedSlot.h"
#include "WidgetSandbox/hosting/feed/WidgetFeedSpace.h"

namespace bw {

class MemoryPressureWatch;

class WidgetFeed : public std::enable_shared_from_this<WidgetFeed> {
public:
    using Work = std::function<void()>;

    // Feeds live in shared pointers: pending work, slots and the pressure handler hold them weakly.
    static std::shared_ptr<WidgetFeed> make();
    // The process-wide feed, made on first use.
    static const std::shared_ptr<WidgetFeed>& shared();

    ~WidgetFeed();
    WidgetFeed(const WidgetFeed&) = delete;
    WidgetFeed& operator=(const WidgetFeed&) = delete;

    WidgetFeedPolicy policy;
    // Seconds on a monotonic clock (the process clock's media time by default).
    std::function<double()> now;
    // Runs the work soon; by default a one-shot idle source of the GLib main context.
    std::function<void(Work)> schedule;
    // Runs the work after that many seconds; by default a GLib timeout on the main context.
    std::function<void(double, Work)> delay;
    double followUpInterval = 1.0 / 120;

    std::int64_t created() const { return created_; }
    std::int64_t dropped() const { return dropped_; }
    std::int64_t ticks() const { return ticks_; }
    std::int64_t lastExamined() const { return lastExamined_; }
    std::int64_t pauses() const { return pauses_; }
    std::int64_t pressureEvents() const { return pressureEvents_; }
    double pressureUntil() const { return pressureUntil_; }
    std::int64_t snapshotBytes() const { return snapshotBytes_; }
    std::int64_t liveCount() const { return static_cast<std::int64_t>(live_.size()); }
    bool underPressure() const { return pressureUntil_ > now(); }

    void registerSlot(const std::shared_ptr<WidgetFeedSlot>& slot);
    void unregisterSlot(WidgetFeedSlot& slot);
    void attach(const std::shared_ptr<WidgetFeedSpace>& space);
    void detach(const std::shared_ptr<WidgetFeedSpace>& space);
    bool isPaused(const std::shared_ptr<WidgetFeedSpace>& space) const;

    void setNeedsUpdate();
    // One tick, at once.
    void update();

    // Follows the system's low-memory warnings from now on (once).
    void watchMemoryPressure();
    void memoryPressure(bool critical);

private:
    friend class WidgetFeedSlot;

    using SpaceRef = std::weak_ptr<WidgetFeedSpace>;
    using SpaceOrder = std::owner_less<SpaceRef>;
    struct Motion {
        double origin = 0;
        double time = 0;
        double velocity = 0;
    };
    struct Accounted {
        std::weak_ptr<WidgetFeedSlot> slot;
        std::int64_t bytes = 0;
    };

    WidgetFeed();

    void runAfter(double seconds, Work work);
    void scheduleResumeCheck();

    // One tick's work, phase by phase: what each phase finds, the next reads.
    struct Tick;
    void measureSpaces(Tick& tick);
    void gatherUnreturnedSlots(Tick& tick);
    void planPasses(Tick& tick) const;
    void dropSlots(const Tick& tick);
    void createSlots(const Tick& tick);
    void reportPausedAndPrepared(const Tick& tick);
    void updateVisibility(const Tick& tick);
    void scheduleFollowUp(const Tick& tick);
    void evictSnapshots(std::int64_t target);
    std::int64_t snapshotTarget() const;

    void slotStoredSnapshot(WidgetFeedSlot& slot, std::int64_t bytes);
    void slotRemovedSnapshot(WidgetFeedSlot& slot);
    void slotUsedSnapshot(WidgetFeedSlot& slot);
    void slotMarkedLive(WidgetFeedSlot& slot, bool live);
    void slotGone(std::int64_t id);

    std::int64_t created_ = 0;
    std::int64_t dropped_ = 0;
    std::int64_t ticks_ = 0;
    std::int64_t lastExamined_ = 0;
    std::int64_t pauses_ = 0;
    std::int64_t pressureEvents_ = 0;
    double pressureUntil_ = 0;
    std::int64_t snapshotBytes_ = 0;

    std::vector<SpaceRef> spaces_;  // in order of attachment
    std::map<std::int64_t, std::weak_ptr<WidgetFeedSlot>> live_;
    std::map<std::int64_t, std::weak_ptr<WidgetFeedSlot>> visible_;
    std::map<std::int64_t, Accounted> snapshots_;
    std::map<SpaceRef, Motion, SpaceOrder> motion_;
    std::set<SpaceRef, SpaceOrder> paused_;
    bool scheduled_ = false;
    bool followUp_ = false;
    bool resumeCheck_ = false;
    std::unique_ptr<MemoryPressureWatch> pressureSource_;
    std::int64_t snapshotClock_ = 0;
};

}  // namespace bw
