// Death, script errors, statistics and the hang watch.
#include <cstdio>
#include <limits>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr size_t maxReasonCharacters = 4000;

}  // namespace

void LocalSandboxEngine::die(const std::string& reason) {
    if (prewarming_) {
        prewarmFailed_ = true;
        return;
    }
    if (cleanedUp_) return;
    cleanedUp_ = true;
    dead_ = true;
    pendingBeforeBoot_.clear();
    heldRequest_.reset();
    for (auto& [id, timer] : timers_) timer->cancel();
    timers_.clear();
    deferred_.clear();
    if (wakeTimer_) wakeTimer_->cancel();
    wakeTimer_.reset();
    wakeAt_ = std::numeric_limits<double>::infinity();
    // The watchdog may have reported a stuck thread already; the clean-up is still ours.
    if (!deathReported_.exchange(true))
        withAnyDelegate([&](SandboxEngineDelegate& d) { d.engineDied(*this, reason); });
    releaseAfterDeath();
}

void LocalSandboxEngine::releaseAfterDeath() {
    // After the call that is unwinding now, on this thread.
    post([](LocalSandboxEngine& engine) { engine.js_.reset(); });
}

void LocalSandboxEngine::reportScriptError(const QuickJSError& error, const std::string& context) {
    std::string message = error.description();
    if (error.kind == QuickJSError::Kind::engineFault) {
        die("Engine fault: " + error.text + " (" + context + ")");
        return;
    }
    if (js_ && js_->interrupted()) {
        dieOfDeadline(context);
        return;
    }
    // The runtime's own record, not the words: a script may throw "out of memory" itself.
    if (error.kind == QuickJSError::Kind::outOfMemory) {
        dieOfMemory();
        return;
    }
    withDelegate([&](SandboxEngineDelegate& d) {
        d.engineLog(*this, "error", graphemePrefix("Uncaught " + message, maxReasonCharacters));
    });
}

void LocalSandboxEngine::dieOfMemory() {
    die("Memory limit exceeded (" + std::to_string(config_.memoryLimitBytes / 1'048'576) + " MB)");
}

void LocalSandboxEngine::endIfInterrupted(const std::string& context) {
    // The interrupt's error may never reach us: the engine throws null when it cannot make the error
    // object (at the memory limit), and a promise job may swallow it. The script then ran past its
    // deadline, whatever it answered.
    if (!dead_ && js_ && js_->interrupted()) dieOfDeadline(context);
}

void LocalSandboxEngine::dieOfDeadline(const std::string& context) {
    if (queryLimitHit_) {
        die(CpuBudget::queryLimitReason(*queryLimitHit_, currentKind_) + " (" + context + ")");
    } else {
        die("CPU limit exceeded: more than " + std::to_string(static_cast<long long>(currentSliceMs_)) +
            " ms of continuous execution (" + context + ")");
    }
}

void LocalSandboxEngine::postStats(bool force) {
    statsPacer_.post(
        force, mediaTime(), *queue_,
        [&] {
            SandboxStats copy = stats_;
            withDelegate([&](SandboxEngineDelegate& d) { d.engineStats(*this, copy); });
        },
        [weak = weak_from_this()] {
            if (auto engine = weak.lock()) engine->postStats(true);
        });
}

void LocalSandboxEngine::watchDeadline(double uptime) { watchDeadline_.store(uptime); }

void LocalSandboxEngine::checkHang(double uptime) {
    double deadline = watchDeadline_.load();
    if (!(uptime > deadline + hangMarginSeconds)) return;
    if (deathReported_.exchange(true)) return;
    hung_ = true;
    dead_ = true;
    std::string kind;
    {
        std::lock_guard lock(sharedLock_);
        kind = watchKind_;
    }
    char reason[200];
    std::snprintf(reason, sizeof reason,
                  "Engine hang: the script did not stop within %.0f s after its deadline (%s)", hangMarginSeconds,
                  kind.c_str());
    // The engine's thread is stuck, so this one death is reported from the watchdog's.
    withAnyDelegate([&](SandboxEngineDelegate& d) { d.engineDied(*this, reason); });
}

}  // namespace bw
