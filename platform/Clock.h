// Clocks in seconds: media time and system uptime (CLOCK_MONOTONIC; neither counts suspend) and the
// calling thread's CPU time. Budgets, gates and timers read them through a `Clock` so tests can
// drive time by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace bw {

class Clock {
public:
    virtual ~Clock() = default;

    virtual double mediaTime() const = 0;
    virtual double systemUptime() const = 0;
    virtual double threadCPUTime() const = 0;

    // What waits on a clock's time (a run loop with timers): told when a clock moved by hand jumps.
    class Watcher {
    public:
        virtual void clockMoved() = 0;
        // Nothing queued, due or running.
        virtual bool isIdle() const = 0;
        // Grows with every piece of work given to the watcher (and every move it was told of).
        virtual std::uint64_t activity() const = 0;

    protected:
        ~Watcher() = default;
    };
    // Tells `watcher` of every jump until the answer is released (from any thread, before the
    // watcher ends; the clock may be gone by then). Null from clocks that move by themselves or
    // unannounced: their watchers must look at the time now and then.
    virtual std::shared_ptr<void> watch(Watcher& watcher) const;

    // The real clocks.
    static const Clock& system();
    // The process-wide clock: the system clock unless a test installed another one.
    static const Clock& current();
    // Installs `clock` (nullptr: the system clock) and answers the one it replaces. The clock must
    // outlive its installation.
    static const Clock* setCurrent(const Clock* clock);
};

// A clock that moves only when told to; media time and uptime read the same value. Moving it wakes
// the run loops timed by it, so their timers fire without polling.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0, double cpuStart = 0.0) : now_(start), cpu_(cpuStart) {}

    double mediaTime() const override { return now_.load(); }
    double systemUptime() const override { return now_.load(); }
    double threadCPUTime() const override { return cpu_.load(); }
    std::shared_ptr<void> watch(Watcher& watcher) const override;

    void setTime(double seconds);
    void advance(double seconds);
    void setThreadCPUTime(double seconds) { cpu_.store(seconds); }
    void advanceThreadCPUTime(double seconds) { cpu_.fetch_add(seconds); }

    // Waits until every run loop timed by this clock has nothing queued, due or running, with no
    // work arriving meanwhile: what a move made due, and what that posted to these loops in turn,
    // has run. Answers false when that did not happen within `limitSeconds` of real time.
    bool waitUntilIdle(double limitSeconds = 30) const;

private:
    struct Watchers {
        std::mutex lock;
        std::vector<Watcher*> list;
    };
    void announce();

    std::atomic<double> now_;
    std::atomic<double> cpu_;
    // Shared with every watch, which may end after the clock.
    const std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
};

// Installs a clock as the process-wide one for the life of the guard.
class ScopedClock {
public:
    explicit ScopedClock(const Clock& clock) : previous_(Clock::setCurrent(&clock)) {}
    ~ScopedClock() { Clock::setCurrent(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    const Clock* previous_;
};

inline double mediaTime() { return Clock::current().mediaTime(); }
inline double systemUptime() { return Clock::current().systemUptime(); }
inline double threadCPUTime() { return Clock::current().threadCPUTime(); }

}  // namespace bw
