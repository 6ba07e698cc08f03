#include <mutex>

#include "WidgetSandbox/hosting/WidgetValidator.h"

namespace bw {

namespace {
std::mutex lock;
WidgetValidatorMaker installedMaker;
WidgetValidators::SharedThreads installedNext;
WidgetValidators::IsShared installedIsShared;
}  // namespace

WidgetValidatorMaker WidgetValidators::maker() {
    std::lock_guard guard(lock);
    return installedMaker;
}

void WidgetValidators::setMaker(WidgetValidatorMaker maker) {
    std::lock_guard guard(lock);
    installedMaker = std::move(maker);
}

void WidgetValidators::setSharedThreads(SharedThreads next, IsShared isShared) {
    std::lock_guard guard(lock);
    installedNext = std::move(next);
    installedIsShared = std::move(isShared);
}

std::shared_ptr<JSThread> WidgetValidators::sharedThreadForNextValidator() {
    SharedThreads next;
    {
        std::lock_guard guard(lock);
        next = installedNext;
    }
    return next ? next() : nullptr;
}

bool WidgetValidators::isShared(const std::shared_ptr<JSThread>& thread) {
    IsShared isShared;
    {
        std::lock_guard guard(lock);
        isShared = installedIsShared;
    }
    return thread && isShared && isShared(thread);
}

}  // namespace bw
