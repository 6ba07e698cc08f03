// Watches the engines of the process for a thread that does not come back from the script: a host
// function, a garbage collection or one built-in call that polls nowhere inside runs past every
// deadline (the deadline timer reaches the script only between such calls).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/SerialQueue.h"

namespace bw {

class LocalSandboxEngine;

class EngineWatchdog {
public:
    // Real seconds between looks; the comparison itself reads the process clock.
    static constexpr double tickSeconds = 0.1;

    static EngineWatchdog& shared();

    // Held weakly; an engine that goes away is forgotten at the next look.
    void watch(const std::shared_ptr<LocalSandboxEngine>& engine);
    // Looks at every engine now, on the watchdog's thread, and returns when that look is over: after
    // a hand-driven clock moved, the deaths it implies have been reported.
    void lookNow();

private:
    EngineWatchdog();
    void tick();
    void look();

    SerialQueue queue_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<LocalSandboxEngine>> engines_;
    bool ticking_ = false;
};

}  // namespace bw
