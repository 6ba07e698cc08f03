/*
 * Keeps one process-wide set of three replaceable functions: the validator maker, the source of
 * shared threads and the test for such a thread. Getters and setters reach them through one record
 * made on first use, under its mutex.
 */
#include <mutex>

#include "WidgetSandbox/hosting/TrustedWidgetValidator.h"
#include "WidgetSandbox/hosting/WidgetValidator.h"

namespace bw {

namespace {
// Until the application (or a test) installs its own, hosts validate through the trusted validator
// on its shared threads. Made on first use, so callers during static initialisation see it too.
struct Installed {
    std::mutex lock;
    WidgetValidatorMaker maker = TrustedWidgetValidator::maker();
    WidgetValidators::SharedThreads next = [] { return TrustedValidator::sharedThreadForNextValidator(); };
    WidgetValidators::IsShared isShared = [](const std::shared_ptr<JSThread>& thread) {
        return TrustedValidator::isShared(thread);
    };
};

Installed& installed() {
    static Installed value;
    return value;
}
}  // namespace

WidgetValidatorMaker WidgetValidators::maker() {
    auto& current = installed();
    std::lock_guard guard(current.lock);
    return current.maker;
}

void WidgetValidators::setMaker(WidgetValidatorMaker maker) {
    auto& current = installed();
    std::lock_guard guard(current.lock);
    current.maker = std::move(maker);
}

void WidgetValidators::setSharedThreads(SharedThreads next, IsShared isShared) {
    auto& current = installed();
    std::lock_guard guard(current.lock);
    current.next = std::move(next);
    current.isShared = std::move(isShared);
}

std::shared_ptr<JSThread> WidgetValidators::sharedThreadForNextValidator() {
    // Copied out under the lock and called after it is released, so a source that calls back into
    // these functions does not lock the same non-recursive mutex twice.
    SharedThreads next;
    {
        auto& current = installed();
        std::lock_guard guard(current.lock);
        next = current.next;
    }
    return next ? next() : nullptr;
}

bool WidgetValidators::isShared(const std::shared_ptr<JSThread>& thread) {
    IsShared isShared;
    {
        auto& current = installed();
        std::lock_guard guard(current.lock);
        isShared = current.isShared;
    }
    // A null thread or an empty function answers false. The order matters: calling an empty
    // std::function would throw.
    return thread && isShared && isShared(thread);
}

}  // namespace bw
