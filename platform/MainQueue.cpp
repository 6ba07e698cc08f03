#include "platform/MainQueue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace bw {
namespace {

std::mutex sharedLock;
std::shared_ptr<MainQueue> sharedQueue;

}  // namespace

std::shared_ptr<MainQueue> MainQueue::shared() {
    std::lock_guard lock(sharedLock);
    if (!sharedQueue) sharedQueue = std::make_shared<RunLoopMainQueue>();
    return sharedQueue;
}

void MainQueue::setShared(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(sharedLock);
    sharedQueue = std::move(queue);
}

bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace bw
