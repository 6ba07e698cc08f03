#include "platform/Clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace bw {
namespace {

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public Clock {
public:
    double mediaTime() const override { return readClock(CLOCK_MONOTONIC); }
    double systemUptime() const override { return readClock(CLOCK_MONOTONIC); }
    double threadCPUTime() const override { return readClock(CLOCK_THREAD_CPUTIME_ID); }
};

std::atomic<const Clock*> installed{nullptr};

}  // namespace

const Clock& Clock::system() {
    // Never destroyed: detached threads may still read it while the process exits.
    static const SystemClock* clock = new SystemClock;
    return *clock;
}

const Clock& Clock::current() {
    const Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : system();
}

const Clock* Clock::setCurrent(const Clock* clock) {
    return installed.exchange(clock, std::memory_order_acq_rel);
}

std::shared_ptr<void> Clock::watch(Watcher&) const { return nullptr; }

std::shared_ptr<void> ManualClock::watch(Watcher& watcher) const {
    struct Watch {
        std::shared_ptr<Watchers> watchers;
        Watcher* watcher;
        ~Watch() {
            std::lock_guard lock(watchers->lock);
            std::erase(watchers->list, watcher);
        }
    };
    {
        std::lock_guard lock(watchers_->lock);
        watchers_->list.push_back(&watcher);
    }
    return std::shared_ptr<Watch>(new Watch{watchers_, &watcher});
}

void ManualClock::setTime(double seconds) {
    now_.store(seconds);
    announce();
}

void ManualClock::advance(double seconds) {
    now_.fetch_add(seconds);
    announce();
}

void ManualClock::announce() {
    // Under the lock: a watch cannot end, nor its watcher go, while it is being told.
    std::lock_guard lock(watchers_->lock);
    for (Watcher* watcher : watchers_->list) watcher->clockMoved();
}

bool ManualClock::waitUntilIdle(double limitSeconds) const {
    // Two looks in a row that find every watcher idle with the same activity: in between, no loop
    // was given work, so at some moment all of them were idle together.
    using Snapshot = std::vector<std::pair<const Watcher*, std::uint64_t>>;
    auto look = [&](Snapshot& snapshot) {
        snapshot.clear();
        std::lock_guard lock(watchers_->lock);
        for (const Watcher* watcher : watchers_->list) {
            const std::uint64_t activity = watcher->activity();
            if (!watcher->isIdle()) return false;
            snapshot.emplace_back(watcher, activity);
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    Snapshot previous, current;
    bool previousIdle = false;
    for (;;) {
        const bool idle = look(current);
        if (idle && previousIdle && current == previous) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        previousIdle = idle;
        std::swap(previous, current);
        // The loops run on threads of their own; give them the processor.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace bw
