#include "WidgetSandbox/runtime/DeadlineTimer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace bw {

namespace {

constexpr double noDeadline = std::numeric_limits<double>::infinity();

double seconds(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

DeadlineTimer& DeadlineTimer::shared() {
    // Never destroyed: engines may be released during exit, and the thread runs until the process ends.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
}

DeadlineTimer::DeadlineTimer() = default;

DeadlineTimer::Watch::Watch(int* request) : request_(request), wall_(noDeadline), cpu_(noDeadline) {
    DeadlineTimer& timer = shared();
    std::lock_guard lock(timer.mutex_);
    timer.watches_.push_back(this);
}

DeadlineTimer::Watch::~Watch() {
    DeadlineTimer& timer = shared();
    std::lock_guard lock(timer.mutex_);
    std::erase(timer.watches_, this);
}

void DeadlineTimer::Watch::setDeadlines(double wall, double cpu) {
    DeadlineTimer& timer = shared();
    std::lock_guard lock(timer.mutex_);
    wall_ = wall;
    cpu_ = cpu;
    if (depth_ > 0) timer.changed(*this);
}

void DeadlineTimer::Watch::clearRequest() { std::atomic_ref<int>(*request_).store(0, std::memory_order_relaxed); }

void DeadlineTimer::Watch::raiseRequest() { std::atomic_ref<int>(*request_).store(1, std::memory_order_relaxed); }

DeadlineTimer::Running::Running(Watch& watch) : watch_(watch) {
    DeadlineTimer& timer = shared();
    std::lock_guard lock(timer.mutex_);
    if (watch_.depth_++ > 0) return;
    // The clock of this thread; read by the timer only until the outermost run ends.
    if (pthread_getcpuclockid(pthread_self(), &watch_.cpuClock_) != 0) watch_.cpuClock_ = CLOCK_THREAD_CPUTIME_ID;
    timer.changed(watch_);
}

DeadlineTimer::Running::~Running() {
    DeadlineTimer& timer = shared();
    std::lock_guard lock(timer.mutex_);
    --watch_.depth_;
}

bool DeadlineTimer::armed(const Watch& w) { return w.depth_ > 0 && (w.wall_ != noDeadline || w.cpu_ != noDeadline); }

// Under the lock: `watch` started a run or took new deadlines.
void DeadlineTimer::changed(const Watch& watch) {
    if (!armed(watch)) return;
    if (!started_) {
        started_ = true;
        std::thread([this] {
            pthread_setname_np(pthread_self(), "widget.deadline");
            run();
        }).detach();
        return;
    }
    if (sleeping_) wake_.notify_one();
}

bool DeadlineTimer::anyArmed() const {
    return std::any_of(watches_.begin(), watches_.end(), [](const Watch* w) { return armed(*w); });
}

void DeadlineTimer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!anyArmed()) {
            sleeping_ = true;
            wake_.wait(lock, [this] { return anyArmed(); });
            sleeping_ = false;
        }
        wake_.wait_for(lock, std::chrono::duration<double>(periodSeconds));
        lookAtEngines();
    }
}

void DeadlineTimer::lookAtEngines() {
    // The real clock, not an installed one: a test's clock may end while this reads it. A request
    // raised early only costs a look at the handler, which decides on the engine's own clocks.
    const double now = seconds(CLOCK_MONOTONIC);
    for (Watch* w : watches_) {
        if (w->depth_ == 0) continue;
        // A NaN deadline counts as set but never passes, as in the handler.
        const bool passed = now > w->wall_ || (w->cpu_ != noDeadline && seconds(w->cpuClock_) > w->cpu_);
        if (passed) std::atomic_ref<int>(*w->request_).store(1, std::memory_order_relaxed);
    }
}

}  // namespace bw
