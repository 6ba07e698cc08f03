/*
 * Polls the live engines from one serial queue and asks each whether its thread is overdue. watch
 * starts the ticking, and each tick drops expired engines and arms the next one while entries
 * remain, then look calls checkHang. mutex_ guards the list and ticking_ but is not held during
 * those calls.
 */
#include "WidgetSandbox/engine/EngineWatchdog.h"

#include <algorithm>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "platform/Clock.h"

namespace bw {

EngineWatchdog::EngineWatchdog() : queue_("widget.watchdog", QualityOfService::utility) {}

EngineWatchdog& EngineWatchdog::shared() {
    // Never destroyed: engines may be released during exit.
    static EngineWatchdog* watchdog = new EngineWatchdog();
    return *watchdog;
}

void EngineWatchdog::watch(const std::shared_ptr<LocalSandboxEngine>& engine) {
    std::lock_guard lock(mutex_);
    engines_.push_back(engine);
    if (ticking_) return;
    ticking_ = true;
    queue_.after(tickSeconds, [this] { tick(); });
}

void EngineWatchdog::lookNow() {
    queue_.sync([this] { look(); });
}

void EngineWatchdog::tick() {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(engines_, [](const auto& weak) { return weak.expired(); });
        // Decided under the lock that watch takes: an engine added before this keeps the ticking
        // alive, and one added after finds ticking_ false and starts it again.
        ticking_ = !engines_.empty();
        if (ticking_) queue_.after(tickSeconds, [this] { tick(); });
    }
    look();
}

void EngineWatchdog::look() {
    std::vector<std::shared_ptr<LocalSandboxEngine>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : engines_)
            if (auto engine = weak.lock()) live.push_back(std::move(engine));
    }
    double now = systemUptime();
    for (const auto& engine : live) engine->checkHang(now);
    // Released here, outside the lock: the last reference may end an engine.
    live.clear();
}

}  // namespace bw
