#include "platform/Clock.h"

#include <time.h>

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

}  // namespace bw
