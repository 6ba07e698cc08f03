// The task turn: deadlines, the body, end-of-tick rounds, the widget's scripts and the accounting.
#include <algorithm>
#include <cmath>
#include <limits>

#include "WidgetSandbox/engine/EngineNumbers.h"
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

// Runs one task as a whole turn. Once the engine is dead the remaining stages are skipped, yet the
// accounting below still runs, so the task that killed the engine is counted and charged too.
void LocalSandboxEngine::runTask(const std::string& kind, double sliceMs, const TaskBody& body) {
    if (dead_) return;
    withDelegate([&](SandboxEngineDelegate& d) { d.engineTaskStarted(*this); });
    currentKind_ = kind;
    currentSliceMs_ = sliceMs;
    {
        std::lock_guard lock(sharedLock_);
        watchKind_ = kind;
    }
    excludeMs_ = 0;
    taskQueryMs_ = 0;
    taskQueries_ = 0;
    taskOpsCostMs_ = 0;
    queryLimitHit_.reset();
    double cpuStart = threadCPUTime();
    armDeadlines();
    body();
    if (!dead_) pumpEndTick();
    if (!dead_) runScripts();
    // A limit noted in the body, the end-of-tick rounds or a script becomes a death here, with the
    // task's kind in the reason.
    if (!dead_ && queryLimitHit_) die(CpuBudget::queryLimitReason(*queryLimitHit_, kind));
    // Infinity means that no turn is being watched; giveBackHostTime tests for it and then leaves
    // the deadlines alone.
    watchDeadline(std::numeric_limits<double>::infinity());
    // A watchdog death leaves the clean-up to this thread.
    if (dead_ && !cleanedUp_) die(std::string());

    stats_.tasks += 1;
    // The clock gives seconds, the budgets take milliseconds: 0.030 s of CPU time with excludeMs_
    // at 5 charges 25 ms.
    double usedMs = (threadCPUTime() - cpuStart) * 1000 - excludeMs_;
    double nowMs = mediaTime() * 1000;
    stats_.jsMs += usedMs;
    budget_.record(kind, usedMs, nowMs);
    // Query and ops time goes to a budget of its own, apart from the script's CPU time.
    mainBudget_.record(kind, taskQueryMs_ + taskOpsCostMs_, nowMs);
    stats_.cpuWindowMs = budget_.used(nowMs);
    double now = mediaTime();
    if (now - lastMemCheck_ > 1 && !dead_ && js_) {
        lastMemCheck_ = now;
        stats_.memoryBytes = js_->memoryUsed();
    }
    postStats(false);
    withAnyDelegate([&](SandboxEngineDelegate& d) { d.engineTaskCompleted(*this); });
}

// Sets a CPU limit and a wall-clock limit, after clearing an earlier interrupt. runTask calls it
// once for the body and runScripts again before each script, so a script does not pay for the time
// used before it.
void LocalSandboxEngine::armDeadlines() {
    js_->setInterrupted(false);
    js_->setCpuDeadline(threadCPUTime() + currentSliceMs_ / 1000);
    // The wall limit is ten slices but at least 5 s: a 300 ms slice gets 5 s, an 800 ms slice gets
    // 8 s.
    double wall = systemUptime() + std::max(5000.0, 10 * currentSliceMs_) / 1000;
    js_->setDeadline(wall);
    watchDeadline(wall);
}

// Moves the wall deadline later by the time since the given uptime, so waiting for the host is not
// held against the script. With a deadline at 105 s, a wait from 100 to 102 moves it to 107. The
// CPU deadline stays as it is.
void LocalSandboxEngine::giveBackHostTime(double since) {
    // Outside a turn (no watch) the next turn arms its deadlines afresh.
    double took = systemUptime() - since;
    if (!(took > 0) || !js_ || !std::isfinite(watchDeadline_.load())) return;
    js_->setDeadline(js_->deadline() + took);
    // Both copies of the deadline must move together, or the watch would still go by the old one.
    watchDeadline(js_->deadline());
}

// Alternates promise jobs with the script's endTick until no job is pending and endTick does not
// answer "1". The round cap stops only repeated "1" answers; pending jobs go on past it until a
// deadline interrupts them.
void LocalSandboxEngine::pumpEndTick() {
    for (int round = 1;; ++round) {
        if (dead_) return;
        js_->executePendingJobs([this](const QuickJSError& error) {
            if (!dead_) reportScriptError(error, "promise job");
        });
        endIfInterrupted("promise job");
        if (dead_) return;
        auto answer = js_->call("__bwDispatch", {"endTick", ""});
        if (!answer) reportScriptError(answer.error(), "endTick");
        endIfInterrupted("endTick");
        if (dead_) return;
        // Microtasks run until none is left, so one that queues itself is one long run under the task's
        // deadlines; left pending, it would go on a slice at a time in every later task, never charged
        // enough to be stopped.
        if (js_->hasPendingJob()) continue;
        // A failed endTick call counts as "no more rounds".
        bool again = answer && answer->string() == std::optional<std::string>("1");
        if (!again || round >= endTickRounds) return;
    }
}

// Fetches the widget's scripts one by one and stops at an empty or unreadable answer or at the cap
// for one turn.
void LocalSandboxEngine::runScripts() {
    for (int64_t count = 0; count < maxScriptsPerTurn; ++count) {
        if (dead_) return;
        auto next = callDispatch("nextScript", "");
        if (!next || next->empty()) return;
        auto descriptor = JSONValue::parse(*next);
        if (!descriptor || !descriptor->asObject()) return;
        const JSONObject& script = *descriptor->asObject();
        int64_t id = 0;
        if (const JSONValue* value = script.value("id"); value && value->asNumber())
            id = truncatedInteger(*value->asNumber()).value_or(0);
        armDeadlines();
        // Turns false only for an external script. One that throws is reported as an error but
        // still counts as run.
        bool ran = true;
        const JSONValue* src = script.value("src");
        const JSONValue* code = script.value("code");
        if (src && src->asString()) {
            ran = false;
            diag("script-skipped", "external script not available: " + graphemePrefix(*src->asString(), 200));
        } else if (code && code->asString()) {
            std::string filename = "inline-script-" + std::to_string(id) + ".js";
            const JSONValue* type = script.value("type");
            bool asModule = type && type->asString() && *type->asString() == "module";
            auto result = js_->evaluate(*code->asString(), filename, asModule);
            if (!result) reportScriptError(result.error(), filename);
            endIfInterrupted(filename);
        }
        if (dead_) return;
        // The script's own promise jobs settle before scriptDone is sent, and the second pump
        // settles what scriptDone sets off. For id 3 the message is [3,true].
        pumpEndTick();
        callDispatch("scriptDone", "[" + std::to_string(id) + "," + (ran ? "true" : "false") + "]");
        pumpEndTick();
    }
}

void LocalSandboxEngine::dispatchRaw(const std::string& kind, const std::string& arg) {
    if (dead_) return;
    callDispatch(kind, arg);
}

}  // namespace bw
