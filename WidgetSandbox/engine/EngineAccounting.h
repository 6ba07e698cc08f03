// Bookkeeping both engines share, the local one and the remote one: the spacing of statistics
// posts to the owner, and the charge of validator time. Engine thread only.
#pragma once
#include <functional>
#include <memory>

#include "WidgetSandbox/engine/CpuBudget.h"
#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/runtime/JSThread.h"

namespace bw {

// Statistics reach the owner at most once per spacing: a post inside it leaves one trailing post
// for its end, so the latest figures always arrive.
class StatsPacer {
public:
    explicit StatsPacer(double spacingSeconds) : spacing_(spacingSeconds) {}
    ~StatsPacer() { cancel(); }
    StatsPacer(const StatsPacer&) = delete;
    StatsPacer& operator=(const StatsPacer&) = delete;

    // Calls `send` now when forced or spaced out; otherwise arms `retry` (a forced post) once on
    // `thread` for the end of the spacing.
    void post(bool force, double now, JSThread& thread, const std::function<void()>& send,
              std::function<void()> retry);
    void cancel();

private:
    const double spacing_;
    double last_ = 0;
    std::shared_ptr<JSThread::Scheduled> trailing_;
};

// Time the widget's validator spent, charged to the engine's CPU budget and statistics.
void chargeValidatorTime(CpuBudget& budget, SandboxStats& stats, double ms, double nowMs);

}  // namespace bw
