/*
 * Spaces out statistics posts by sending at once or arming a single trailing post, and charges
 * validator time to a CPU budget.
 */
#include "WidgetSandbox/engine/EngineAccounting.h"

namespace bw {

void StatsPacer::post(bool force, double now, JSThread& thread, const std::function<void()>& send,
                      std::function<void()> retry) {
    if (force || now - last_ > spacing_) {
        last_ = now;
        // Also clears the handle when the trailing post itself led here, so that a later one can
        // be armed.
        cancel();
        send();
        return;
    }
    if (trailing_) return;
    trailing_ = thread.after(spacing_, std::move(retry));
}

void StatsPacer::cancel() {
    if (trailing_) trailing_->cancel();
    trailing_.reset();
}

void chargeValidatorTime(CpuBudget& budget, SandboxStats& stats, double ms, double nowMs) {
    budget.record("validator", ms, nowMs);
    // The charge is recorded first, so the window figure below includes it.
    stats.validatorMs += ms;
    stats.cpuWindowMs = budget.used(nowMs);
}

}  // namespace bw
