#include "platform/MainQueue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace bw {
namespace {

std::mutex sharedLock;

// Never destroyed: hosts on their own queues may still hand work to the main thread while the
// process exits, after the static destructors have run.
std::shared_ptr<MainQueue>& sharedQueue() {
    static auto* queue = new std::shared_ptr<MainQueue>();
    return *queue;
}

}  // namespace

std::shared_ptr<MainQueue> MainQueue::shared() {
    std::lock_guard lock(sharedLock);
    auto& queue = sharedQueue();
    if (!queue) queue = std::make_shared<RunLoopMainQueue>();
    return queue;
}

void MainQueue::setShared(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(sharedLock);
    sharedQueue() = std::move(queue);
}

bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace bw
