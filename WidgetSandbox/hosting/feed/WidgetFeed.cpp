/*
 * Decides, tick by tick, which slots of the attached scrolling spaces are live, visible, prepared
 * or paused, and evicts snapshots over a byte budget. Requests collapse into one scheduled update,
 * which measures the spaces, adds tracked slots that none of them returned, lets the planner
 * choose, then applies drops, creations and reports in that order. Slots carry their own flags
 * while the feed's maps mirror them by slot id, so both sides must change together. The feed holds
 * slots and spaces weakly, and a tick pins the slots it examines. The state has no lock and
 * belongs to the main thread.
 */
#include "WidgetSandbox/hosting/feed/WidgetFeed.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"
#include "platform/Clock.h"
#include "platform/ThreadCheck.h"

namespace bw {
namespace {

// Longer than the 0.1 s after which `estimateVelocity` calls an unmoved viewport stopped, so a
// check with no tick in between sees velocity 0.
constexpr double resumeCheckSeconds = 0.12;

// Compares owners rather than locked pointers, so an expired reference still matches its own
// space. Two empty references also compare equal, so callers that may hold one must lock it first.
bool sameSpace(const std::weak_ptr<WidgetFeedSpace>& a, const std::weak_ptr<WidgetFeedSpace>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Callbacks may replace or clear themselves while they run; call a copy.
template <typename F, typename... Args>
void call(const F& callback, Args... args) {
    if (!callback) return;
    F copy = callback;
    copy(args...);
}

// Returns points per second, signed by scroll direction, or 0 without an earlier sample. Short
// gaps blend the old and new speed equally: a previous 400 and a move of 30 in 0.05 s give 200 +
// 300 = 500. After more than 0.25 s the old speed is ignored, and within 0.001 s it is kept, since
// dividing by so small a gap would give wild values.
double estimateVelocity(double y, double t, const double* origin, const double* time,
                        const double* previous) {
    if (!origin) return 0;
    const double dt = t - *time;
    const double moved = y - *origin;
    double v;
    if (dt > 0.25)
        v = moved == 0 ? 0 : moved / dt;
    else if (dt > 0.001)
        v = 0.5 * *previous + 0.5 * moved / dt;
    else
        v = *previous;
    if (moved == 0 && dt > 0.1) v = 0;
    return v;
}

}  // namespace

// Scheduled work captures `weak_from_this`, which yields a usable reference only when a shared
// pointer owns the feed.
std::shared_ptr<WidgetFeed> WidgetFeed::make() { return std::shared_ptr<WidgetFeed>(new WidgetFeed()); }

const std::shared_ptr<WidgetFeed>& WidgetFeed::shared() {
    static const std::shared_ptr<WidgetFeed> feed = make();
    return feed;
}

WidgetFeed::WidgetFeed() : now([] { return mediaTime(); }) {}

WidgetFeed::~WidgetFeed() = default;

// A slot that is already live enters the live table at once, so it counts against the budget from
// the next tick.
void WidgetFeed::registerSlot(const std::shared_ptr<WidgetFeedSlot>& slot) {
    checkOnMainThread("WidgetFeed");
    slot->feed_ = weak_from_this();
    if (slot->live_) live_[slot->id_] = slot;
}

void WidgetFeed::unregisterSlot(WidgetFeedSlot& slot) {
    checkOnMainThread("WidgetFeed");
    if (auto it = snapshots_.find(slot.id_); it != snapshots_.end()) {
        snapshotBytes_ -= it->second.bytes;
        snapshots_.erase(it);
    }
    live_.erase(slot.id_);
    visible_.erase(slot.id_);
    // A slot that has since been registered with another feed keeps that feed.
    if (slot.feed_.lock().get() == this) slot.feed_.reset();
}

void WidgetFeed::attach(const std::shared_ptr<WidgetFeedSpace>& space) {
    checkOnMainThread("WidgetFeed");
    const SpaceRef ref = space;
    for (auto& held : spaces_) {
        // Attaching the same space twice would measure it twice in a tick, so a repeat returns
        // without even asking for an update.
        if (sameSpace(held, ref)) return;
    }
    std::erase_if(spaces_, [](const SpaceRef& held) { return held.expired(); });
    spaces_.push_back(ref);
    setNeedsUpdate();
}

void WidgetFeed::detach(const std::shared_ptr<WidgetFeedSpace>& space) {
    checkOnMainThread("WidgetFeed");
    const SpaceRef ref = space;
    std::erase_if(spaces_, [&](const SpaceRef& held) { return sameSpace(held, ref); });
    setNeedsUpdate();
}

bool WidgetFeed::isPaused(const std::shared_ptr<WidgetFeedSpace>& space) const {
    checkOnMainThread("WidgetFeed");
    return paused_.count(SpaceRef(space)) > 0;
}

// Any number of requests before the scheduled work runs lead to one update. The work holds the
// feed weakly and does nothing once the feed is gone.
void WidgetFeed::setNeedsUpdate() {
    checkOnMainThread("WidgetFeed");
    if (scheduled_) return;
    scheduled_ = true;
    Work work = [weak = weak_from_this()] {
        if (auto feed = weak.lock()) {
            // Cleared before the update, so a request made by a callback during the tick schedules
            // another tick instead of being lost.
            feed->scheduled_ = false;
            feed->update();
        }
    };
    if (schedule)
        schedule(std::move(work));
    else
        runWhenMainLoopIdle(std::move(work));
}

void WidgetFeed::runAfter(double seconds, Work work) {
    if (delay)
        delay(seconds, std::move(work));
    else
        runOnMainLoopAfter(seconds, std::move(work));
}

// A viewport that comes to rest may ask for no further tick, which would leave its space paused.
// Each tick that finds a space paused arms this one-shot check, with at most one pending.
void WidgetFeed::scheduleResumeCheck() {
    if (resumeCheck_) return;
    resumeCheck_ = true;
    runAfter(resumeCheckSeconds, [weak = weak_from_this()] {
        if (auto feed = weak.lock()) {
            feed->resumeCheck_ = false;
            feed->setNeedsUpdate();
        }
    });
}

// The working state of a single update. Its strong references keep the raw pointers from
// `seenSlot` valid even if a callback releases the last outside reference to a slot.
struct WidgetFeed::Tick {
    // One attached space as measured in this tick.
    struct Pass {
        SpaceRef space;
        FeedRect viewport;
        bool onScreen = false;
        double velocity = 0;
        bool paused = false;
        std::vector<WidgetFeedEntry> entries;
    };

    double time = 0;
    std::vector<Pass> passes;
    // Slots examined in this tick, held until it ends, in the order first seen.
    std::unordered_map<std::int64_t, std::shared_ptr<WidgetFeedSlot>> seen;
    std::vector<std::shared_ptr<WidgetFeedSlot>> seenOrder;

    // The plan of every pass together.
    std::vector<std::int64_t> creates, drops;
    // Sets, because the passes add to them in turn and the later steps only ask whether an id is
    // present.
    std::set<std::int64_t> newVisible, pausedOnScreen, prepared;
    std::int64_t deferred = 0;

    void see(const std::shared_ptr<WidgetFeedSlot>& slot) {
        seen.emplace(slot->id_, slot);
        seenOrder.push_back(slot);
    }
    WidgetFeedSlot* seenSlot(std::int64_t id) const {
        auto it = seen.find(id);
        return it == seen.end() ? nullptr : it->second.get();
    }
};

void WidgetFeed::update() {
    checkOnMainThread("WidgetFeed");
    ++ticks_;
    Tick tick;
    // Read once, so the velocities of all spaces in this tick are measured against the same
    // moment.
    tick.time = now();
    measureSpaces(tick);
    gatherUnreturnedSlots(tick);
    lastExamined_ = static_cast<std::int64_t>(tick.seen.size());
    planPasses(tick);
    // Drops come before creations so that old content is released before new content is built. The
    // reports follow both because they depend on which slots ended up live.
    dropSlots(tick);
    createSlots(tick);
    reportPausedAndPrepared(tick);
    updateVisibility(tick);
    scheduleFollowUp(tick);
}

// Each attached space's viewport, scroll velocity and pause, and the slots within its prefetch reach.
void WidgetFeed::measureSpaces(Tick& tick) {
    std::map<SpaceRef, Motion, SpaceOrder> motion;
    // Iterates over a copy, because the loop erases expired spaces from the member and calls into
    // spaces, which may attach or detach others.
    const std::vector<SpaceRef> spaces = spaces_;
    for (const auto& ref : spaces) {
        auto space = ref.lock();
        if (!space) {
            std::erase_if(spaces_, [&](const SpaceRef& held) { return sameSpace(held, ref); });
            continue;
        }
        const FeedRect viewport = space->viewport();
        const double y = viewport.minY();
        double v = 0;
        if (auto it = motion_.find(ref); it != motion_.end())
            v = estimateVelocity(y, tick.time, &it->second.origin, &it->second.time, &it->second.velocity);
        motion[ref] = {y, tick.time, v};

        const auto reach = WidgetFeedPlanner::prefetchReach(v, viewport, policy);
        // The reach is in viewport heights, and the larger side is used both ways. With 1.5 ahead,
        // 0.5 behind and a height of 800, grow is 1200 and the query is 3200 high.
        const double grow = std::max(reach.ahead, reach.behind) * viewport.absHeight();
        const FeedRect query{viewport.x, y - grow, viewport.width, viewport.absHeight() + 2 * grow};

        Tick::Pass pass;
        pass.space = ref;
        pass.viewport = viewport;
        pass.velocity = v;
        for (const auto& slot : space->slots(query)) {
            // The first space to return a slot keeps it for this tick, so a slot is never planned
            // in two passes.
            if (!slot || tick.seen.count(slot->id_)) continue;
            // A slot whose feed is gone, or that never had one, is taken over by this feed, as in
            // `registerSlot`.
            if (slot->feed_.expired()) {
                slot->feed_ = weak_from_this();
                if (slot->live_) live_[slot->id_] = slot;
            }
            tick.see(slot);
            std::optional<FeedRect> rect;
            if (slot->locate) rect = slot->locate();
            pass.entries.push_back({slot->id_, rect, slot->live_, slot->snapshotBytes_ > 0});
        }

        pass.onScreen = space->isOnScreen();
        if (policy.pauseVelocity > 0) {
            const bool wasPaused = paused_.count(ref) > 0;
            // Pausing and resuming use separate thresholds, so a speed hovering around one of them
            // does not flip the state. With 3000 and 1000, a space paused at 3200 stays paused at
            // 2000 and resumes at 900.
            if (!wasPaused && std::fabs(v) > policy.pauseVelocity) {
                paused_.insert(ref);
                ++pauses_;
            } else if (wasPaused && std::fabs(v) < policy.resumeVelocity) {
                paused_.erase(ref);
            }
            if (paused_.count(ref)) {
                scheduleResumeCheck();
                // The planner is told that a paused space is off screen, whatever the space itself
                // reports.
                pass.onScreen = false;
            }
        }
        pass.paused = paused_.count(ref) > 0;
        tick.passes.push_back(std::move(pass));
    }
    // Only spaces measured in this tick carry over, so one that is detached across a tick and
    // attached again starts from velocity 0.
    motion_ = std::move(motion);
}

// Live and visible slots that no space returned: in their own space's pass where they can be located,
// else as strays in the first pass, placed nowhere.
void WidgetFeed::gatherUnreturnedSlots(Tick& tick) {
    std::vector<WidgetFeedEntry> strays;
    // The ids are collected first because the loop below erases expired slots from both maps.
    std::vector<std::int64_t> tracked;
    for (const auto& [id, slot] : live_) tracked.push_back(id);
    for (const auto& [id, slot] : visible_)
        if (!live_.count(id)) tracked.push_back(id);
    for (const auto id : tracked) {
        std::shared_ptr<WidgetFeedSlot> slot;
        if (auto it = live_.find(id); it != live_.end()) slot = it->second.lock();
        if (!slot) {
            if (auto it = visible_.find(id); it != visible_.end()) slot = it->second.lock();
        }
        if (!slot) {
            live_.erase(id);
            visible_.erase(id);
            continue;
        }
        if (tick.seen.count(id)) continue;
        tick.see(slot);
        std::optional<FeedRect> rect;
        Tick::Pass* home = nullptr;
        if (auto space = slot->space.lock()) {
            if (slot->locate) rect = slot->locate();
            for (auto& pass : tick.passes)
                if (sameSpace(pass.space, slot->space)) home = &pass;
        }
        if (home && rect)
            home->entries.push_back({id, rect, slot->live_, false});
        else
            strays.push_back({id, std::nullopt, slot->live_, false});
    }
    // With no space attached there is still one empty, off-screen pass, so that leftover live
    // slots reach the planner.
    if (tick.passes.empty()) tick.passes.push_back(Tick::Pass{});
    tick.passes.front().entries.insert(tick.passes.front().entries.end(), strays.begin(), strays.end());
}

// Each pass planned within the live budget the other passes leave it, the plans joined.
void WidgetFeed::planPasses(Tick& tick) const {
    const WidgetFeedPolicy effective = underPressure() ? policy.pressureVariant() : policy;
    const auto liveBefore = static_cast<std::int64_t>(live_.size());
    for (const auto& pass : tick.passes) {
        const auto liveHere = std::count_if(pass.entries.begin(), pass.entries.end(),
                                            [](const WidgetFeedEntry& e) { return e.live; });
        WidgetFeedPolicy planned = effective;
        // Live slots outside this pass use up its share. With a budget of 10, 7 live in total and
        // 3 of them here, the pass may plan for 10 - 4 = 6; the result never falls below 0.
        planned.liveBudget = std::max<std::int64_t>(0, effective.liveBudget - (liveBefore - liveHere));
        for (const auto& entry : pass.entries) {
            if (!entry.rect) continue;
            if (pass.paused && entry.live && WidgetFeedPlanner::intersects(*entry.rect, pass.viewport))
                tick.pausedOnScreen.insert(entry.id);
            const double d = WidgetFeedPlanner::distance(*entry.rect, pass.viewport);
            if (WidgetFeedPlanner::prepared(d, pass.velocity, pass.viewport, effective))
                tick.prepared.insert(entry.id);
        }
        auto plan = WidgetFeedPlanner::plan(pass.entries, pass.viewport, pass.velocity, pass.onScreen,
                                            planned);
        tick.creates.insert(tick.creates.end(), plan.create.begin(), plan.create.end());
        tick.drops.insert(tick.drops.end(), plan.drop.begin(), plan.drop.end());
        tick.newVisible.insert(plan.visible.begin(), plan.visible.end());
        tick.deferred += plan.deferred;
    }
}

void WidgetFeed::dropSlots(const Tick& tick) {
    for (const auto id : tick.drops) {
        auto* slot = tick.seenSlot(id);
        // An earlier callback in this tick may already have changed the slot, so its liveness is
        // checked again before anything is done.
        if (!slot || !slot->live_) continue;
        if (slot->visible_) {
            // The slot is told it is hidden before it is told to drop. The flag and the map entry
            // are cleared before the call, so `updateVisibility` does not report the same change
            // again.
            slot->visible_ = false;
            visible_.erase(id);
            call(slot->visibilityChanged, false);
        }
        slot->live_ = false;
        live_.erase(id);
        call(slot->drop);
        ++dropped_;
    }
}

void WidgetFeed::createSlots(const Tick& tick) {
    for (const auto id : tick.creates) {
        auto* slot = tick.seenSlot(id);
        if (!slot || slot->live_ || !slot->create) continue;
        auto create = slot->create;
        // Only a successful creation makes the slot live; after a failure it stays out of the
        // table and is not counted.
        if (create()) {
            slot->live_ = true;
            live_[id] = tick.seen.at(id);
            ++created_;
        }
    }
}

// Reports changes only, comparing with the state last told to the slot. A slot that is not live
// counts as neither paused nor prepared, so one dropped earlier in this tick gets its closing
// false here.
void WidgetFeed::reportPausedAndPrepared(const Tick& tick) {
    for (const auto& slot : tick.seenOrder) {
        const bool pausedNow = slot->live_ && tick.pausedOnScreen.count(slot->id_);
        if (pausedNow != slot->pausedOnScreen_) {
            slot->pausedOnScreen_ = pausedNow;
            call(slot->pauseChanged, pausedNow);
        }
        const bool preparedNow = slot->live_ && tick.prepared.count(slot->id_);
        if (preparedNow != slot->prepared_) {
            slot->prepared_ = preparedNow;
            call(slot->prepareChanged, preparedNow);
        }
    }
}

// Slots no longer visible are hidden before the newly visible ones are shown.
void WidgetFeed::updateVisibility(const Tick& tick) {
    // Walks a copy, because the loop and the callbacks may both change `visible_`.
    std::vector<std::pair<std::int64_t, std::weak_ptr<WidgetFeedSlot>>> shown(visible_.begin(),
                                                                            visible_.end());
    for (const auto& [id, ref] : shown) {
        auto slot = ref.lock();
        if (tick.newVisible.count(id) && slot && slot->live_) continue;
        visible_.erase(id);
        if (slot && slot->visible_) {
            slot->visible_ = false;
            call(slot->visibilityChanged, false);
        }
    }

    for (const auto id : tick.newVisible) {
        auto* slot = tick.seenSlot(id);
        // A planned slot whose creation failed is not live and must not be shown, and one that is
        // already visible is not told twice.
        if (!slot || !slot->live_ || slot->visible_) continue;
        slot->visible_ = true;
        visible_[id] = tick.seen.at(id);
        call(slot->visibilityChanged, true);
    }
}

// Creations the budget deferred get another tick soon.
void WidgetFeed::scheduleFollowUp(const Tick& tick) {
    if (tick.deferred > 0 && !followUp_) {
        // One timer at a time: later ticks that also defer creations rely on the pending one until
        // it fires.
        followUp_ = true;
        runAfter(followUpInterval, [weak = weak_from_this()] {
            if (auto feed = weak.lock()) {
                feed->followUp_ = false;
                feed->setNeedsUpdate();
            }
        });
    }
}

std::int64_t WidgetFeed::snapshotTarget() const {
    // Under pressure the budget is a quarter: 40,000,000 bytes become 10,000,000.
    return underPressure() ? policy.snapshotBudgetBytes / 4 : policy.snapshotBudgetBytes;
}

void WidgetFeed::slotStoredSnapshot(WidgetFeedSlot& slot, std::int64_t bytes) {
    checkOnMainThread("WidgetFeed");
    // Bytes the slot kept while it was not accounted here are not in this total.
    auto it = snapshots_.find(slot.id_);
    const std::int64_t before = it == snapshots_.end() ? 0 : it->second.bytes;
    // Replacing a snapshot adds only the difference: 500 bytes over a recorded 300 raise the total
    // by 200.
    snapshotBytes_ += bytes - before;
    slot.snapshotBytes_ = bytes;
    // Stamped before evicting, so the new snapshot is the last candidate. It is still evicted,
    // with its callback, if it exceeds the target on its own.
    slot.snapshotUse_ = ++snapshotClock_;
    snapshots_[slot.id_] = {slot.weak_from_this(), bytes};
    evictSnapshots(snapshotTarget());
}

void WidgetFeed::slotRemovedSnapshot(WidgetFeedSlot& slot) {
    checkOnMainThread("WidgetFeed");
    auto it = snapshots_.find(slot.id_);
    // A slot without an entry here has no bytes in the total, so there is nothing to subtract.
    if (it == snapshots_.end()) return;
    snapshotBytes_ -= it->second.bytes;
    snapshots_.erase(it);
    slot.snapshotBytes_ = 0;
}

void WidgetFeed::slotUsedSnapshot(WidgetFeedSlot& slot) {
    checkOnMainThread("WidgetFeed");
    // A higher stamp means more recent use, which moves the slot to the end of the eviction order.
    slot.snapshotUse_ = ++snapshotClock_;
}

void WidgetFeed::slotMarkedLive(WidgetFeedSlot& slot, bool live) {
    checkOnMainThread("WidgetFeed");
    slot.live_ = live;
    if (live) {
        live_[slot.id_] = slot.weak_from_this();
    } else {
        live_.erase(slot.id_);
        // A slot that is not live cannot stay visible, so both states are cleared together here.
        if (slot.visible_) {
            slot.visible_ = false;
            visible_.erase(slot.id_);
        }
    }
    setNeedsUpdate();
}

// Works from the id alone, so it needs no slot object to remove the entries and give back the
// snapshot bytes.
void WidgetFeed::slotGone(std::int64_t id) {
    checkOnMainThread("WidgetFeed");
    if (auto it = snapshots_.find(id); it != snapshots_.end()) {
        snapshotBytes_ -= it->second.bytes;
        snapshots_.erase(it);
    }
    live_.erase(id);
    visible_.erase(id);
}

// Entries of expired slots go first, then the least recently used until the total is no longer
// above the target. With a target of 100 and sizes 60, 50 and 40 from oldest to newest, removing
// the 60 leaves 90 and the rest stay.
void WidgetFeed::evictSnapshots(std::int64_t target) {
    if (!(target < snapshotBytes_)) return;
    std::vector<std::shared_ptr<WidgetFeedSlot>> held;
    for (auto it = snapshots_.begin(); it != snapshots_.end();) {
        if (auto slot = it->second.slot.lock()) {
            // Strong references keep the slots alive while eviction callbacks run.
            held.push_back(std::move(slot));
            ++it;
        } else {
            snapshotBytes_ -= it->second.bytes;
            it = snapshots_.erase(it);
        }
    }
    std::stable_sort(held.begin(), held.end(), [](const auto& l, const auto& r) {
        return l->snapshotUse_ < r->snapshotUse_;
    });
    for (const auto& slot : held) {
        if (!(target < snapshotBytes_)) break;
        auto it = snapshots_.find(slot->id_);
        if (it == snapshots_.end()) continue;  // removed by an earlier callback
        // The books are settled before the callback, so a callback that stores or removes a
        // snapshot finds a correct total.
        snapshotBytes_ -= it->second.bytes;
        snapshots_.erase(it);
        slot->snapshotBytes_ = 0;
        call(slot->snapshotEvicted);
    }
}

void WidgetFeed::watchMemoryPressure() {
    checkOnMainThread("WidgetFeed");
    if (pressureSource_) return;
    // The feed owns the watch, so the handler holds the feed weakly; a strong reference would form
    // a cycle and keep both alive.
    pressureSource_ = std::make_unique<MemoryPressureWatch>([weak = weak_from_this()](bool critical) {
        if (auto feed = weak.lock()) feed->memoryPressure(critical);
    });
}

void WidgetFeed::memoryPressure(bool critical) {
    checkOnMainThread("WidgetFeed");
    ++pressureEvents_;
    pressureUntil_ = now() + policy.pressureSeconds;
    // A critical warning evicts every snapshot, any other one only down to a quarter of the
    // budget. The update requested next lets the planner apply the pressure variant of the policy
    // to live slots.
    evictSnapshots(critical ? 0 : policy.snapshotBudgetBytes / 4);
    setNeedsUpdate();
}

}  // namespace bw
