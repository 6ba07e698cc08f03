/*
 * Stamps each report with the engine generation current when it is posted and compares the stamp
 * again before each later step, so replacing an engine needs no queue to be emptied. `validate`
 * opens the path, and the work it runs calls `deliver` to reach the executor.
 */
#include "WidgetSandbox/hosting/host/WidgetReportRoute.h"

#include "platform/ThreadCheck.h"

namespace bw {

std::shared_ptr<WidgetReportRoute> WidgetReportRoute::make(std::shared_ptr<WidgetExecutor> executor,
                                                           std::shared_ptr<WidgetValidator> validator,
                                                           bool asyncValidation) {
    return std::make_shared<WidgetReportRoute>(Token{}, std::move(executor), std::move(validator), asyncValidation);
}

WidgetReportRoute::WidgetReportRoute(Token, std::shared_ptr<WidgetExecutor> executor,
                                     std::shared_ptr<WidgetValidator> validator, bool asyncValidation)
    : executor_(std::move(executor)), validator_(std::move(validator)), asyncValidation_(asyncValidation) {}

void WidgetReportRoute::validate(Step work) {
    validator_->thread()->async([self = shared_from_this(), work = std::move(work), generation = generation_.load()] {
        {
            // Held for the check alone, so `release` doesn't wait for work already running.
            std::lock_guard lock(self->releaseLock_);
            if (self->released_) return;
        }
        if (generation != self->generation_.load()) return;
        // Hands the report's own stamp to `deliver`. Reading `generation_` there instead would let
        // an old report pass as new if the engine was replaced during the work.
        self->validating_ = generation;
        work();
    });
}

void WidgetReportRoute::deliver(Step step) {
    checkOn(*validator_->thread(), "WidgetReportRoute::deliver");
    executor_->paced([self = shared_from_this(), step = std::move(step), generation = validating_] {
        if (generation == self->generation_.load()) step();
    });
}

WidgetReportRoute::Step WidgetReportRoute::forThisEngine(Step step) {
    return [self = shared_from_this(), step = std::move(step), generation = generation_.load()] {
        if (generation == self->generation_.load()) step();
    };
}

void WidgetReportRoute::afterReportsBefore(Step step) {
    step = forThisEngine(std::move(step));
    if (!asyncValidation_) {
        // The detour through the validator's thread puts the step behind validations posted
        // earlier and the deliveries they queue.
        validator_->thread()->async([executor = executor_, step = std::move(step)] { executor->paced(step); });
        return;
    }
    executor_->paced(std::move(step));
}

void WidgetReportRoute::release() {
    std::lock_guard lock(releaseLock_);
    // Only `validate` reads this flag; deliveries already queued still run.
    released_ = true;
}

}  // namespace bw
