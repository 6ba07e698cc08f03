/*
 * Looks up the hosting settings afresh on each call, so a change of settings applies from the next
 * call on.
 */
#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "platform/ProcessSettings.h"

namespace bw {

WidgetValidatorMaker WidgetValidators::maker() { return ProcessSettings<HostingSettings>::current()->validatorMaker; }

std::shared_ptr<JSThread> WidgetValidators::sharedThreadForNextValidator() {
    // One snapshot serves both the test and the call, so they see the same hook.
    const auto settings = ProcessSettings<HostingSettings>::current();
    return settings->sharedValidatorThread ? settings->sharedValidatorThread() : nullptr;
}

bool WidgetValidators::isShared(const std::shared_ptr<JSThread>& thread) {
    const auto settings = ProcessSettings<HostingSettings>::current();
    // A null thread, or settings without this hook, counts as not shared.
    return thread && settings->isSharedValidatorThread && settings->isSharedValidatorThread(thread);
}

}  // namespace bw
