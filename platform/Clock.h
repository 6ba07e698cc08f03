// Clocks in seconds: media time and system uptime (CLOCK_MONOTONIC; neither counts suspend) and the
// calling thread's CPU time. Budgets, gates and timers read them through a `Clock` so tests can
// drive time by hand.
#pragma once

#include <atomic>

namespace bw {

class Clock {
public:
    virtual ~Clock() = default;

    virtual double mediaTime() const = 0;
    virtual double systemUptime() const = 0;
    virtual double threadCPUTime() const = 0;

    // The real clocks.
    static const Clock& system();
    // The process-wide clock: the system clock unless a test installed another one.
    static const Clock& current();
    // Installs `clock` (nullptr: the system clock) and answers the one it replaces. The clock must
    // outlive its installation.
    static const Clock* setCurrent(const Clock* clock);
};

// A clock that moves only when told to; media time and uptime read the same value.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0, double cpuStart = 0.0) : now_(start), cpu_(cpuStart) {}

    double mediaTime() const override { return now_.load(); }
    double systemUptime() const override { return now_.load(); }
    double threadCPUTime() const override { return cpu_.load(); }

    void setTime(double seconds) { now_.store(seconds); }
    void advance(double seconds) { now_.fetch_add(seconds); }
    void setThreadCPUTime(double seconds) { cpu_.store(seconds); }
    void advanceThreadCPUTime(double seconds) { cpu_.fetch_add(seconds); }

private:
    std::atomic<double> now_;
    std::atomic<double> cpu_;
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
