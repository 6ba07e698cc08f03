#include "platform/SerialQueue.h"

#include <array>
#include <cstddef>
#include <mutex>

namespace bw {

namespace {

// Queues run small jobs; the platform's default thread stack is plenty.
constexpr std::size_t queueStackSize = 0x800000;

}  // namespace

SerialQueue::SerialQueue(std::string name, QualityOfService qos, const Clock* clock)
    : thread_(std::move(name), qos, clock, queueStackSize) {}

SerialQueue::~SerialQueue() {
    thread_.stop();
    // From one of its own blocks the worker cannot be waited for; it finishes alone.
    if (!thread_.isCurrent()) thread_.join();
}

SerialQueue& SerialQueue::global(QualityOfService qos) {
    static constexpr std::array classes{QualityOfService::userInteractive, QualityOfService::userInitiated,
                                        QualityOfService::defaultClass, QualityOfService::utility,
                                        QualityOfService::background};
    static constexpr std::array names{"bw.global.ui", "bw.global.user", "bw.global.default",
                                      "bw.global.utility", "bw.global.bg"};
    static std::array<SerialQueue*, classes.size()> queues{};
    static std::once_flag once;
    std::call_once(once, [] {
        // Leaked on purpose: blocks may still be posted while the process exits.
        for (std::size_t i = 0; i < classes.size(); ++i) queues[i] = new SerialQueue(names[i], classes[i]);
    });
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (classes[i] == qos) return *queues[i];
    }
    return *queues[2];
}

}  // namespace bw
