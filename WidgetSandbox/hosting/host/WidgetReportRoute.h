// The route every engine report but statistics and the layout query's wait takes: its validator
// work on the validator's thread, then its delivery paced back to the host's executor. Both hops are
// first in, first out, so reports keep the engine's order. Validation never runs on the executor: a
// slow or looping check would stall the main thread when the executor is the main one.
//
// Threads: `validate`, `afterReportsBefore`, `forThisEngine`, `replaceEngine` and `release` may be
// called from any thread; `deliver` only from work that `validate` runs, on the validator's thread
// (checked in debug builds). A report of an engine replaced meanwhile is dropped before its work
// and again before its delivery.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "WidgetSandbox/hosting/host/WidgetExecutor.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"

namespace bw {

class WidgetReportRoute final : public std::enable_shared_from_this<WidgetReportRoute> {
    struct Token {};

public:
    using Step = std::function<void()>;

    // `asyncValidation` off: frame requests and death keep their place behind the reports before
    // them; on, they overtake validation.
    static std::shared_ptr<WidgetReportRoute> make(std::shared_ptr<WidgetExecutor> executor,
                                                   std::shared_ptr<WidgetValidator> validator, bool asyncValidation);
    WidgetReportRoute(Token, std::shared_ptr<WidgetExecutor> executor, std::shared_ptr<WidgetValidator> validator,
                      bool asyncValidation);

    // Runs `work` on the validator's thread, unless the route was released or the engine replaced.
    void validate(Step work);
    // From that work: runs `step` paced on the executor unless the engine was replaced since.
    void deliver(Step step);
    // Runs `step` on the executor behind the reports before it (see `make`).
    void afterReportsBefore(Step step);
    // `step`, made to do nothing once the engine is replaced.
    Step forThisEngine(Step step);

    // The host's engine was replaced: reports of the old one still on their way are dropped.
    void replaceEngine() { ++generation_; }
    // The host is destroyed: no more validator work starts.
    void release();

private:
    const std::shared_ptr<WidgetExecutor> executor_;
    const std::shared_ptr<WidgetValidator> validator_;
    const bool asyncValidation_;
    // Counts engine replacements.
    std::atomic<int64_t> generation_{0};
    // The generation of the report the validator's thread is working on (that thread only).
    int64_t validating_ = 0;
    std::mutex releaseLock_;
    bool released_ = false;
};

}  // namespace bw
