// Tasks: taking, dispatching under the two CPU budgets, deferral and replay, timers, visibility
// and the engine-thread steps of the other public operations.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "WidgetSandbox/engine/EngineNumbers.h"
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "platform/Clock.h"
#include "platform/ThreadCheck.h"

namespace bw {

namespace {

// Configuration values written as whole numbers in texts; saturated rather than undefined.
long long wholeNumber(double value) {
    // Converting NaN or a value outside the range of the integer type is undefined, hence the
    // three tests before the cast. The bound 9.2e18 lies just below INT64_MAX, which is about
    // 9.223e18.
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<long long>(value);
}

}  // namespace

// Entry point for tasks. After the engine's death they are dropped, before the boot they are
// queued in order, and otherwise they are dispatched at once on the calling thread.
void LocalSandboxEngine::enqueueTask(const std::string& kind, const std::string& arg) {
    if (dead_) return;
    // A prewarmed context has loaded the bundle but not booted the widget: its tasks wait too.
    if (!js_ || !started_) {
        pendingBeforeBoot_.emplace_back(kind, arg);
        return;
    }
    if (kind == "frame" && !visible_) {
        // The frame itself is dropped, with its argument. A new one is requested when the widget
        // is shown.
        frameWanted_ = true;
        return;
    }
    dispatchTask(kind, arg);
}

// Returns true when the task is settled, because it ran or the engine is dead, and false when it
// was deferred. drainDeferred relies on this to know where to stop.
bool LocalSandboxEngine::dispatchTask(const std::string& kind, const std::string& arg) {
    if (dead_) return true;
    constexpr std::string_view activation = "activation:";
    if (kind.starts_with(activation)) {
        int64_t gesture = signedDecimal(std::string_view(kind).substr(activation.size()), false).value_or(0);
        // For "activation:7" the gesture counts if the widget is visible and the last consumed
        // gesture is below 7. It is active during the nested dispatch alone: if that event is
        // deferred, it is stored as a plain "event" and replayed without the gesture.
        activeGesture_ = visible_ && consumedGesture_ < gesture ? gesture : 0;
        bool result = dispatchTask("event", arg);
        activeGesture_ = 0;
        return result;
    }
    double now = mediaTime() * 1000;
    CpuDecision cpu = budget_.decide(kind, now);
    CpuDecision main = mainBudget_.decide(kind, now);
    // Both budgets must agree at the same moment. The time slice comes from the CPU budget.
    if (cpu.isRun() && main.isRun()) {
        runTask(kind, std::get<CpuDecision::Run>(cpu.value).sliceMs, [&] { dispatchRaw(kind, arg); });
        return true;
    }
    // Ends the engine when throttling has lasted too long and is still going on. With
    // cpuKillAfterMs 5000 and a window of 1000, throttled since 10000 and last at 14500, the task
    // at 15000 is fatal: 500 is within the window and 5000 reaches the limit.
    if (budget_.cpuKillAfterMs > 0 && budget_.throttledSince >= 0 && now - budget_.lastThrottleAt <= budget_.windowMs &&
        now - budget_.throttledSince >= budget_.cpuKillAfterMs) {
        char reason[200];
        std::snprintf(reason, sizeof reason, "CPU quota: throttled for %.1f s (%lld ms per %lld ms, cpuKillAfterMs=%lld)",
                      (now - budget_.throttledSince) / 1000, wholeNumber(config_.cpuQuotaMs),
                      wholeNumber(config_.cpuQuotaWindowMs), wholeNumber(config_.cpuKillAfterMs));
        die(reason);
        return true;
    }
    deferTask(kind, arg);
    stats_.throttledTasks += 1;
    throttledSinceDiag_[kind] += 1;
    // At most one report a second. The counts by kind build up in between and are cleared with the
    // report, so it covers everything deferred since the last one, as in "3 timers".
    if (now - lastThrottleDiag_ >= 1000) {
        lastThrottleDiag_ = now;
        std::string list;
        for (const auto& [name, count] : throttledSinceDiag_) {
            if (!list.empty()) list += ", ";
            list += std::to_string(count) + " " + name + (count == 1 ? "" : "s");
        }
        throttledSinceDiag_.clear();
        std::string budgetText;
        if (!cpu.isRun()) {
            budgetText = std::to_string(wholeNumber(budget_.used(now))) + " ms of the " +
                         std::to_string(wholeNumber(config_.cpuQuotaMs)) + " ms per " +
                         std::to_string(wholeNumber(config_.cpuQuotaWindowMs)) + " ms budget used";
        } else {
            budgetText = std::to_string(wholeNumber(mainBudget_.used(now))) + " ms of the " +
                         std::to_string(wholeNumber(config_.mainThreadQuotaMs)) + " ms per " +
                         std::to_string(wholeNumber(config_.cpuQuotaWindowMs)) +
                         " ms main-thread budget used by layout queries and ops";
        }
        diag("cpu-throttled", "deferred " + list + ": " + budgetText);
    }
    double retryAt = 0;
    // The later of the two times is used, since waking when one budget still refuses would just
    // defer the task again. Retries at 1200 and 1500 ms give a wake at 1.5 s.
    if (!cpu.isRun()) retryAt = std::max(retryAt, std::get<CpuDecision::Defer>(cpu.value).retryAt);
    if (!main.isRun()) retryAt = std::max(retryAt, std::get<CpuDecision::Defer>(main.value).retryAt);
    scheduleWake(retryAt / 1000);
    return false;
}

// Keeps the queue short. A second frame updates the argument of the waiting one in its place, a
// timer already waiting is not added again, and other tasks are appended in order.
void LocalSandboxEngine::deferTask(const std::string& kind, const std::string& arg) {
    if (kind == "frame") {
        for (auto& task : deferred_) {
            if (task.kind == "frame") {
                task.arg = arg;
                return;
            }
        }
    } else if (kind == "timer") {
        for (const auto& task : deferred_)
            if (task.kind == "timer" && task.arg == arg) return;
    }
    deferred_.push_back({kind, arg});
}

void LocalSandboxEngine::drainDeferred() {
    // The wake state is cleared first, so that a task deferred again below can schedule a new
    // wake.
    wakeTimer_.reset();
    wakeAt_ = std::numeric_limits<double>::infinity();
    hiddenTickAt_ = 0;
    // The list is taken out before the replay because dispatchTask may add to deferred_ while the
    // loop runs.
    auto tasks = std::exchange(deferred_, {});
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (dead_) return;
        // Tells whether dispatchTask appended the task again. If so that copy is removed below,
        // because the task goes back with the rest: when A runs and B is deferred out of A, B, C,
        // the queue begins with B, C. If deferTask merged it instead, the size is unchanged and
        // nothing is removed.
        size_t before = deferred_.size();
        if (dispatchTask(tasks[i].kind, tasks[i].arg)) continue;
        // Deferred again: it and everything after it go back to the front, each once.
        if (deferred_.size() > before) deferred_.pop_back();
        deferred_.insert(deferred_.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(i), tasks.end());
        return;
    }
}

void LocalSandboxEngine::scheduleWake(double at) {
    // One wake serves all deferred tasks, and the earliest time wins. A later request is ignored
    // while a wake is pending.
    if (wakeTimer_ && !(at < wakeAt_)) return;
    if (wakeTimer_) wakeTimer_->cancel();
    wakeAt_ = at;
    wakeTimer_ = queue_->after(std::max(at - mediaTime(), 0.0), [weak = weak_from_this()] {
        if (auto engine = weak.lock()) engine->drainDeferred();
    });
}

void LocalSandboxEngine::hostTimer(const std::string& arg) {
    auto parsed = JSONValue::parse(arg);
    if (!parsed) return;
    const JSONValue::Array* pair = parsed->asArray();
    if (!pair || pair->size() != 2 || !(*pair)[0].asNumber()) return;
    auto id = truncatedInteger(*(*pair)[0].asNumber());
    if (!id) return;
    double delay = 0;
    // A delay that is negative, NaN or not a number becomes 0, since NaN fails the comparison too.
    // Milliseconds turn into seconds here.
    if (const double* ms = (*pair)[1].asNumber(); ms && *ms >= 0) delay = std::min(*ms / 1000, maxTimerDelaySeconds);
    // Slows short timers of a hidden widget: 0.2 s becomes 1.02 s, while 5 s stays 5 s because 1.5
    // is smaller.
    if (!visible_) delay = std::max(delay, delay / 10 + 1);
    auto existing = timers_.find(*id);
    // Setting a known id again replaces its timer and does not count against maxTimers. The limit
    // applies to new ids.
    if (existing != timers_.end()) {
        existing->second->cancel();
    } else if (static_cast<int64_t>(timers_.size()) >= config_.maxTimers) {
        if (!timerLimitReported_) {
            timerLimitReported_ = true;
            diag("timer-limit-enforced", "engine refused a timer beyond maxTimers=" + std::to_string(config_.maxTimers) +
                                             "; the shim did not stop it");
        }
        return;
    }
    timers_[*id] = queue_->after(delay, [weak = weak_from_this(), id = *id] {
        auto engine = weak.lock();
        if (engine && !engine->dead_) engine->timerFired(id);
    });
}

void LocalSandboxEngine::hostClearTimer(const std::string& arg) {
    auto id = signedDecimal(arg, false);
    if (!id) return;
    auto timer = timers_.find(*id);
    if (timer == timers_.end()) return;
    timer->second->cancel();
    timers_.erase(timer);
}

void LocalSandboxEngine::timerFired(int64_t id) {
    // Removed before the dispatch, so that a timer the script sets under the same id while this
    // one runs is not erased afterwards.
    timers_.erase(id);
    if (visible_) {
        dispatchTask("timer", std::to_string(id));
        return;
    }
    deferTask("timer", std::to_string(id));
    // Timers of a hidden widget are gathered into a shared tick one second after the first of
    // them. If they fire at 10.2 and 10.7 s, both are replayed at 11.2 s; drainDeferred then sets
    // the tick back to 0.
    if (hiddenTickAt_ == 0) hiddenTickAt_ = mediaTime() + 1;
    scheduleWake(hiddenTickAt_);
}

void LocalSandboxEngine::setVisibleOnThread(bool visible) {
    checkOn(*queue_, "LocalSandboxEngine");
    if (dead_ || visible == visible_) return;
    visible_ = visible;
    // show comes before the test for a held request, so requests_ learns that the widget is
    // visible even when nothing is held.
    if (visible && requests_.show(mediaTime() * 1000) && heldRequest_) {
        // A request can only be held without the wallet flag.
        HeldRequest held = std::move(*heldRequest_);
        // The slot is emptied before the request is issued, because moving the value out leaves
        // the optional engaged.
        heldRequest_.reset();
        issueRequest(held.id, held.data, false);
    }
    if (!js_ || !started_) return;
    // The script hears of the change before it gets a new frame or its deferred tasks.
    dispatchTask("visibility", visible ? "{\"visible\":true}" : "{\"visible\":false}");
    if (visible) {
        if (frameWanted_) {
            frameWanted_ = false;
            withDelegate([&](SandboxEngineDelegate& d) { d.engineRequestsFrame(*this); });
        }
        // Deferred tasks are tried at once instead of waiting for the hidden tick.
        if (!deferred_.empty()) drainDeferred();
    } else if (!dead_) {
        // The visibility task above may have ended the engine, hence the second test of dead_
        // before js_ is used.
        js_->collectGarbage();
    }
}

void LocalSandboxEngine::contentSafeAreaOnThread(const WidgetContentSafeArea& area) {
    checkOn(*queue_, "LocalSandboxEngine");
    if (dead_) return;
    if (started_) {
        enqueueTask("safeArea", JSONValue::object(area.json()).jsonText());
        return;
    }
    // Before the start the value goes into config_ under the lock instead of being queued as a
    // task.
    std::lock_guard lock(sharedLock_);
    config_.contentSafeArea = area;
}

void LocalSandboxEngine::setDataOnThread(const WidgetData& data) {
    checkOn(*queue_, "LocalSandboxEngine");
    if (dead_) return;
    if (!started_) {
        std::lock_guard lock(sharedLock_);
        config_.data = data;
        return;
    }
    // After the start the data is checked and sent to the widget as a "bridge" message, marked
    // with the type "data".
    JSONObject update = dataObject(SdkPolicy::checkWidgetData(data, config_.context.effective().isCopy));
    update.setValue(JSONValue::string("data"), "type");
    enqueueTask("bridge", JSONValue::object(std::move(update)).jsonText());
}

void LocalSandboxEngine::morphOnThread(const std::string& html, const std::function<void(bool)>& completion) {
    checkOn(*queue_, "LocalSandboxEngine");
    // Both the runtime and the configuration must have the feature. The completion is called once
    // on each path, with false when the morph cannot be tried.
    bool enabled = runtimeFeatures_.contains("morphUpdates") && config_.features.contains("morphUpdates");
    if (dead_ || !js_ || !enabled) {
        completion(false);
        return;
    }
    bool done = false;
    // Runs directly with the full CPU limit and does not pass through dispatchTask, so the budgets
    // cannot defer it and the result is known on return.
    runTask("morph", config_.cpuLimitMs, [&] {
        JSONObject argument;
        argument.setValue(JSONValue::string(html), "html");
        done = callDispatch("morph", JSONValue::object(std::move(argument)).jsonText()) == std::optional<std::string>("1");
    });
    completion(done && !dead_);
}

void LocalSandboxEngine::evaluateTrustedOnThread(const std::string& source,
                                            const std::function<void(std::optional<std::string>)>& completion) {
    checkOn(*queue_, "LocalSandboxEngine");
    if (dead_ || !started_ || !js_) {
        completion(std::nullopt);
        return;
    }
    // The source becomes a function body, so it needs a return: "return 1+1" gives
    // {"ok":true,"value":2}. Undefined is turned into null because JSON.stringify would leave the
    // key out, and the line break after the source keeps a closing line comment from swallowing
    // the wrapper.
    std::string wrapped = "(()=>{try{const r=(function(){\n" + source +
                          "\n})();return JSON.stringify({ok:true,value:r===undefined?null:r});}catch(e){return "
                          "JSON.stringify({ok:false,error:String(e&&e.stack||e)});}})()";
    std::optional<std::string> result;
    runTask("trusted", config_.cpuLimitMs, [&] {
        auto value = js_->evaluate(wrapped, "trusted.js", false);
        if (value) {
            result = value->string();
        } else {
            // An error thrown by the source is caught in the wrapper. A syntax error is not, since
            // then the whole text fails to compile, and it ends up here with no result.
            reportScriptError(value.error(), "trusted.js");
        }
        endIfInterrupted("trusted.js");
    });
    completion(dead_ ? std::nullopt : result);
}

void LocalSandboxEngine::chargeValidatorOnThread(double ms) {
    checkOn(*queue_, "LocalSandboxEngine");
    if (dead_) return;
    // Validator time is charged to the same budget that dispatchTask asks, so it can lead to later
    // tasks being deferred.
    chargeValidatorTime(budget_, stats_, ms, mediaTime() * 1000);
    postStats(false);
}

}  // namespace bw
