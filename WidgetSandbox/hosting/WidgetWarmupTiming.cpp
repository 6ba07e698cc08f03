/*
 * Holds one process-wide timing hook behind a mutex and hands out copies of it, so it is called
 * without the lock.
 */
#include "WidgetSandbox/hosting/WidgetWarmupTiming.h"

#include <mutex>

#include "platform/Clock.h"

namespace bw::WidgetWarmup {

namespace {
std::mutex hookLock;
MainThreadWork& hookSlot() {
    // Allocated once and not deleted, so no destructor runs on the hook at exit.
    static auto* hook = new MainThreadWork();
    return *hook;
}
}  // namespace

MainThreadWork mainThreadWork() {
    std::lock_guard lock(hookLock);
    return hookSlot();
}

void setMainThreadWork(MainThreadWork hook) {
    std::lock_guard lock(hookLock);
    hookSlot() = std::move(hook);
}

void reportCreation(const std::string& label, double startedAt) {
    // Called outside the lock: the hook may set itself again.
    if (auto hook = mainThreadWork()) hook(label, (mediaTime() - startedAt) * 1000);
}

}  // namespace bw::WidgetWarmup
