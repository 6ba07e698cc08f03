// What the engine and validator pools share: the idle objects (oldest first), the target, the
// resources new objects are made with, the counters and the one pending main-queue refill, all
// under one lock that the pools also use for their own settings (`locked`). No lock is held while
// an object is made, a block is posted or the timing hook runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace bw {

template <typename Item>
class PoolCore {
public:
    explicit PoolCore(std::shared_ptr<const SandboxResources> resources) : resources_(std::move(resources)) {}

    // Runs `f` under the pool's lock.
    template <typename F>
    auto locked(F&& f) const {
        std::lock_guard lock(lock_);
        return f();
    }

    int64_t targetSize() const { return locked([&] { return targetSize_; }); }
    std::shared_ptr<const SandboxResources> resources() const { return locked([&] { return resources_; }); }
    void setResources(std::shared_ptr<const SandboxResources> resources) {
        locked([&] { resources_ = std::move(resources); });
    }
    int64_t created() const { return locked([&] { return created_; }); }
    int64_t taken() const { return locked([&] { return taken_; }); }
    int64_t hits() const { return locked([&] { return hits_; }); }
    int64_t count() const { return locked([&] { return int64_t(idle_.size()); }); }

    void setTargetSize(int64_t size) { locked([&] { targetSize_ = size; }); }
    // Never lowers the target.
    void raiseTargetSize(int64_t size) { locked([&] { targetSize_ = std::max(targetSize_, size); }); }

    // Makes objects on the calling thread until the idle list reaches the target, the idle count
    // compared before each creation only. `makeOne` makes and admits one object and answers false
    // when none could be made; each creation is timed for the warm-up hook under `label`.
    void refill(const std::string& label, const std::function<bool()>& makeOne) {
        while (count() < targetSize()) {
            double started = mediaTime();
            if (!makeOne()) return;
            WidgetWarmup::reportCreation(label, started);
        }
    }

    // Appends a newly made object and counts it as created, unless `fits` (checked under the lock)
    // says it no longer belongs to the pool.
    bool admitCreated(Item item, const std::function<bool()>& fits = nullptr) {
        std::lock_guard lock(lock_);
        if (fits && !fits()) return false;
        idle_.push_back(std::move(item));
        bump(created_);
        return true;
    }
    // Appends an object handed back, counting it in `counter` (a field the caller guards by `locked`).
    void admitReturned(Item item, int64_t& counter) {
        std::lock_guard lock(lock_);
        idle_.push_back(std::move(item));
        bump(counter);
    }

    // Counts a take; the newest idle object when `eligible` (checked under the lock) holds, counting
    // a hit. Then schedules a refill through `refillLater`.
    Item take(const std::function<bool()>& eligible, const std::function<void()>& refillLater) {
        Item item{};
        {
            std::lock_guard lock(lock_);
            bump(taken_);
            if ((!eligible || eligible()) && !idle_.empty()) {
                item = std::move(idle_.back());
                idle_.pop_back();
                bump(hits_);
            }
        }
        scheduleRefill(refillLater);
        return item;
    }

    // Empties the idle list; the target stays. The caller ends what it gets.
    std::vector<Item> takeAll() {
        std::vector<Item> items;
        locked([&] { items.swap(idle_); });
        return items;
    }

    // At most one pending main-queue refill, and only while below the target. `refill` must keep
    // the pool that owns this core alive.
    void scheduleRefill(std::function<void()> refill) {
        {
            std::lock_guard lock(lock_);
            if (refillScheduled_ || int64_t(idle_.size()) >= targetSize_) return;
            refillScheduled_ = true;
        }
        MainQueue::shared()->async([this, refill = std::move(refill)] {
            locked([&] { refillScheduled_ = false; });
            refill();
        });
    }

    // A counter that would overflow is a broken invariant.
    static void bump(int64_t& counter) {
        if (counter == std::numeric_limits<int64_t>::max()) {
            std::fprintf(stderr, "widget pools: counter overflow\n");
            std::abort();
        }
        ++counter;
    }

private:
    mutable std::mutex lock_;
    int64_t targetSize_ = 0;
    std::shared_ptr<const SandboxResources> resources_;
    int64_t created_ = 0;
    int64_t taken_ = 0;
    int64_t hits_ = 0;
    std::vector<Item> idle_;
    bool refillScheduled_ = false;
};

}  // namespace bw
