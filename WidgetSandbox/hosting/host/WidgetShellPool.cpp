/*
 * Stocks shells by width and hands them out, building new ones in a loop across main queue turns.
 * `prewarm` and `take` record the wanted width and schedule a refill; the refill builds one shell
 * outside the lock, stores it, wakes waiting takes and schedules the next while the stock is
 * short. A take that may wait goes round again after such a wake-up, and installing a factory
 * wakes it too. Everything shared is read and written under one mutex that isn't recursive, so
 * methods let go of it before calling each other.
 */
#include "WidgetSandbox/hosting/host/WidgetShellPool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"
#include "platform/CheckedArithmetic.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ThreadCheck.h"

namespace bw {

namespace {
// A counter that wraps is a broken invariant.
void countOne(int64_t& counter) {
    if (!checkedAdd(counter, 1, counter)) {
        std::fprintf(stderr, "widget shell pool: counter overflow\n");
        std::abort();
    }
}
}  // namespace

WidgetShellPool& WidgetShellPool::shared() {
    // Never destroyed: refills may still be posted while the process exits.
    static auto* pool = new std::shared_ptr<WidgetShellPool>(make());
    return **pool;
}

std::shared_ptr<WidgetShellPool> WidgetShellPool::make() { return std::make_shared<WidgetShellPool>(Token{}); }

WidgetShellPool::Factory WidgetShellPool::factory() const {
    std::lock_guard lock(lock_);
    return factory_;
}

void WidgetShellPool::setFactory(Factory factory) {
    std::lock_guard lock(lock_);
    factory_ = std::move(factory);
    ++changes_;
    changed_.notify_all();
}

int64_t WidgetShellPool::targetSize() const {
    std::lock_guard lock(lock_);
    return targetSize_;
}

void WidgetShellPool::setTargetSize(int64_t size) {
    std::lock_guard lock(lock_);
    targetSize_ = size;
}

int64_t WidgetShellPool::made() const {
    std::lock_guard lock(lock_);
    return made_;
}

int64_t WidgetShellPool::taken() const {
    std::lock_guard lock(lock_);
    return taken_;
}

int64_t WidgetShellPool::misses() const {
    std::lock_guard lock(lock_);
    return misses_;
}

int64_t WidgetShellPool::count() const {
    std::lock_guard lock(lock_);
    int64_t total = 0;
    for (const auto& [width, list] : shells_) total += int64_t(list.size());
    return total;
}

std::optional<double> WidgetShellPool::wantedWidth() const {
    std::lock_guard lock(lock_);
    return wantedWidth_;
}

void WidgetShellPool::prewarm(double width) {
    {
        std::lock_guard lock(lock_);
        wantedWidth_ = width;
    }
    scheduleRefill();
}

bool WidgetShellPool::available(double width) {
    std::lock_guard lock(lock_);
    // Fills in a width only when none was ever set; unlike `take`, it leaves an existing one
    // alone.
    if (!wantedWidth_) wantedWidth_ = width;
    auto found = shells_.find(width);
    return found != shells_.end() && !found->second.empty();
}

std::optional<WidgetShellPool::Shell> WidgetShellPool::take(double width, double waitSeconds) {
    // Fixed once, so wake-ups don't extend the wait: with 0.5 seconds allowed, a wake-up after 0.2
    // leaves 0.3.
    const double deadline = mediaTime() + waitSeconds;
    // The main thread never waits: it is the one that builds shells.
    const bool mayWait = !isMainThread();
    std::unique_lock lock(lock_);
    for (;;) {
        if (factory_) {
            std::optional<Shell> shell;
            auto found = shells_.find(width);
            if (found != shells_.end() && !found->second.empty()) {
                shell = std::move(found->second.back());
                found->second.pop_back();
                countOne(taken_);
            } else {
                // Counted on each pass, so a take that waits and succeeds on its second pass adds
                // one miss and one taken.
                countOne(misses_);
            }
            wantedWidth_ = width;
            // `scheduleRefill` locks `lock_` itself and would deadlock if it were still held here.
            lock.unlock();
            scheduleRefill();
            if (shell || !mayWait) return shell;
            lock.lock();
        } else if (!mayWait) {
            // Without a factory the call counts no miss and leaves the wanted width as it was.
            return std::nullopt;
        }
        // Looks again once a shell is made or a factory installed, not before.
        const uint64_t seen = changes_;
        const double left = deadline - mediaTime();
        if (left <= 0 || !changed_.wait_for(lock, std::chrono::duration<double>(left), [&] { return changes_ != seen; }))
            return std::nullopt;
    }
}

void WidgetShellPool::drain() {
    std::map<double, std::vector<Shell>> dropped;
    {
        std::lock_guard lock(lock_);
        // A refill that is building at this moment still adds its shell afterwards.
        dropped.swap(shells_);
    }
    // Released here, outside the lock: a container let go off the main thread hands its widget there.
}

void WidgetShellPool::scheduleRefill() {
    {
        std::lock_guard lock(lock_);
        // One refill waits at a time, however many takes ask for it.
        if (refillScheduled_) return;
        refillScheduled_ = true;
    }
    MainQueue::shared()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->refillShells();
    });
}

void WidgetShellPool::refillShells() {
    checkOnMainThread("WidgetShellPool");  // views are made on the main thread only
    double width = 0;
    std::size_t ready = 0;
    Factory make;
    int64_t target = 0;
    {
        std::lock_guard lock(lock_);
        // Cleared before the early returns and the build, so a take arriving meanwhile can post
        // the next refill.
        refillScheduled_ = false;
        // Ends the chain without posting again; a later `prewarm` or `take` starts it anew.
        if (!wantedWidth_ || !factory_) return;
        width = *wantedWidth_;
        auto found = shells_.find(width);
        ready = found == shells_.end() ? 0 : found->second.size();
        make = factory_;
        target = targetSize_;
    }
    if (int64_t(ready) >= target) return;

    const double started = mediaTime();
    std::shared_ptr<Renderer> renderer = make(width);
    // A factory that returns nothing also ends the chain, and waiting takes aren't woken.
    if (!renderer) return;
    auto container = WidgetContainerView::make(width, shellHeight);
    container->setChild(renderer->view());
    WidgetWarmup::reportCreation("shell-create", started);

    // Declared outside the locked block so that shells of other widths are released after the
    // lock, as in `drain`.
    std::vector<std::vector<Shell>> dropped;
    {
        std::lock_guard lock(lock_);
        // Stored under the width read at the start, even if another became wanted during the
        // build; a refill for that other width then discards this shell.
        shells_[width].push_back(Shell{container, renderer});
        countOne(made_);
        ++changes_;
        changed_.notify_all();
        // Shells are kept for one width only.
        for (auto it = shells_.begin(); it != shells_.end();) {
            if (it->first != width) {
                dropped.push_back(std::move(it->second));
                it = shells_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // With a target of 6 and 4 ready, 5 < 6 posts another turn; that one finds 5, makes the sixth
    // and stops. Shells taken during the build aren't in `ready`, but each take schedules a refill
    // itself.
    if (int64_t(ready) + 1 < target) scheduleRefill();
}

}  // namespace bw
