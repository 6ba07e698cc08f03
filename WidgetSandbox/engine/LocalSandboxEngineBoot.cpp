// Boot: the start step, the context and its host functions, the sandbox bundle, the hide-host
// script, the boot message and the prewarm path.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/WidgetChatType.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/ThreadCheck.h"

namespace bw {

namespace {

// What the deadlines are set to once the bundle has loaded.
constexpr double noDeadline = std::numeric_limits<double>::infinity();
// Names removed from the script's global object once the bundle has loaded. __hostOps and
// __hostCanvas are registered only for some feature sets, but JavaScript's delete also yields true
// for a property that is absent, so listing them is harmless.
constexpr const char* hiddenHostGlobals[] = {"__host", "__hostBinary", "__hostCanvas", "__hostOps", "__bwDispatch"};

JSONValue stringMapObject(const StringMap& map) {
    JSONObject object;
    for (const auto& [key, value] : map) object.setValue(JSONValue::string(value), key);
    return JSONValue::object(std::move(object));
}

}  // namespace

// Builds the text once and keeps it for the whole process. Each name adds a step such as
// if(!delete g.__host)throw new Error('__host'); so a global that can't be removed makes the
// evaluation fail, and bootContext then treats the whole load as failed.
const std::string& LocalSandboxEngine::hideHostScript() {
    static const std::string script = [] {
        std::string text = "(function(g){";
        for (const char* name : hiddenHostGlobals)
            text += std::string("if(!delete g.") + name + ")throw new Error('" + name + "');";
        return text + "})(globalThis);";
    }();
    return script;
}

void LocalSandboxEngine::applyStart(std::string html, SandboxConfig config) {
    {
        // The lock covers only the two moves. It has to be released before startOnThread, because
        // bootContext takes sharedLock_ again on the same thread.
        std::lock_guard lock(sharedLock_);
        html_ = std::move(html);
        config_ = std::move(config);
    }
    visible_ = config_.visible;
    // Both budgets are built from the new config_, so they must follow the move above and come
    // before the first task runs.
    budget_ = CpuBudget(config_);
    mainBudget_ = CpuBudget(config_.cpuLimitMs, config_.mainThreadQuotaMs, config_.cpuQuotaWindowMs, 0);
    startOnThread();
}

// Runs at most once per engine and only on queue_. The order matters: context, memory limit, boot
// message, "loaded", the owner's callback, then the calls that were queued before boot. Any step
// can end the engine, hence the repeated dead_ checks.
void LocalSandboxEngine::startOnThread() {
    checkOn(*queue_, "LocalSandboxEngine");
    if (started_ || dead_) return;
    started_ = true;
    // Has to be read before bootContext, which fills js_ when no prewarm has done so.
    bool wasPrewarmed = js_ != nullptr;
    bootContext();
    if (dead_ || !js_) return;
    // A prewarmed context was created with the limit config_ held before applyStart, so the limit
    // of the real configuration is set here.
    js_->setMemoryLimit(config_.memoryLimitBytes);
    if (bundleEval_) {
        char detail[256];
        std::snprintf(detail, sizeof detail, "sandbox bundle eval %.0f ms (%s%s)", bundleEval_->first,
                      bundleEval_->second.c_str(), wasPrewarmed ? ", prewarmed" : "");
        diag("boot", detail);
    }
    if (backend_ == QuickJSBackend::boxed) diag("engine", js_->engineDescription());
    // The boot message and "loaded" are separate tasks, each with its own cpuLimitMs, so a slow
    // boot doesn't eat into the time of the "loaded" handlers.
    runTask("boot", config_.cpuLimitMs, [this] { bootConfigBody(); });
    runTask("boot", config_.cpuLimitMs, [this] { callDispatch("loaded", ""); });
    if (!dead_) {
        withDelegate([&](SandboxEngineDelegate& d) { d.engineLoaded(*this); });
        // Checked again because the engine may have died during the owner's callback.
        if (!dead_) js_->collectGarbage();
    }
    postStats(true);
    // The list is moved out first: a dispatched task may end in die(), which clears
    // pendingBeforeBoot_ and would invalidate a loop running over the member itself.
    auto pending = std::exchange(pendingBeforeBoot_, {});
    for (const auto& [kind, arg] : pending) {
        if (dead_) continue;
        dispatchTask(kind, arg);
    }
}

// Makes the context and loads the bundle, or returns at once if a prewarm has left one. Failure is
// signalled through die(), which sets dead_ on a normal start but only prewarmFailed_ during a
// prewarm, so callers must look at those flags afterwards.
void LocalSandboxEngine::bootContext() {
    if (js_) return;
    js_ = std::make_shared<QuickJSContext>(config_.memoryLimitBytes, maxStackBytes, backend_);
    if (js_->unavailableReason()) {
        if (!dead_ && !prewarmFailed_) die("Engine fault: " + *js_->unavailableReason());
        return;
    }
    // The engine owns js_, and js_ holds these functions. A strong pointer captured here would
    // close that cycle and keep both alive for ever.
    std::weak_ptr<LocalSandboxEngine> weak = weak_from_this();
    js_->registerFunction("__host", [weak](const std::vector<std::string>& arguments) {
        auto engine = weak.lock();
        if (!engine) return HostReturn::undefined();
        return engine->hostCall(arguments.size() > 0 ? arguments[0] : std::string(),
                                arguments.size() > 1 ? arguments[1] : std::string());
    });
    // Decided by runtimeFeatures_ alone, not config_.features, since a prewarm gets here before
    // applyStart has supplied the configuration. bootConfigBody later tells the bundle which
    // features to use.
    if (runtimeFeatures_.contains("binaryOps")) {
        js_->registerOpsFunction("__hostOps", [weak](std::span<const int32_t> words, std::span<const uint8_t> text) {
            if (auto engine = weak.lock()) engine->hostOpsBinary(words, text);
        });
    }
    if (runtimeFeatures_.contains("canvasWords")) {
        js_->registerWordsFunction("__hostCanvas",
                                   [weak](double id, std::span<const double> words, const std::string& text) {
                                       if (auto engine = weak.lock()) engine->hostCanvas(id, words, text);
                                   });
    }
    js_->registerFunction("__hostBinary", [weak](const std::vector<std::string>&) {
        auto engine = weak.lock();
        return engine ? engine->hostBinary() : HostReturn::null();
    });

    double startedAt = mediaTime();
    // The bundle gets at least five seconds: a cpuLimitMs of 200 still allows 5000 ms, while 8000
    // allows 8000 ms. The division below turns that into seconds for the uptime clock.
    double allowanceMs = std::max(config_.cpuLimitMs, 5000.0);
    double bootDeadline = systemUptime() + allowanceMs / 1000;
    js_->setDeadline(bootDeadline);
    // A bundle stopped by the boot deadline dies with the allowance it had, not a task's slice.
    currentSliceMs_ = allowanceMs;
    {
        // checkHang reads watchKind_ from the watchdog's thread, so it is written under the lock,
        // and before the watch is armed so that a hang report names the bundle.
        std::lock_guard lock(sharedLock_);
        watchKind_ = "sandbox-bundle.js";
    }
    watchDeadline(bootDeadline);
    std::string how = loadSandboxBundle(resources_->sandboxBundle(), resources_->sandboxBytecode(), "sandbox-bundle.js");
    // With an infinite deadline the comparison in checkHang can't be true, which disarms the watch
    // until a later deadline is stored.
    watchDeadline(noDeadline);
    if (!js_) return;
    js_->setDeadline(noDeadline);
    js_->setCpuDeadline(noDeadline);
    // The dispatch function must be captured before the hide script runs, as that script deletes
    // __bwDispatch too. callDispatch still reaches it by name through js_->call afterwards.
    if (how != "failed" && js_->captureGlobalFunction("__bwDispatch")) {
        if (js_->evaluate(hideHostScript(), "hide-host.js", false)) {
            bundleEval_ = std::make_pair((mediaTime() - startedAt) * 1000, how);
            js_->collectGarbage();
            prewarmed_ = true;
            prewarmedMirror_ = true;
            return;
        }
    }
    // Reached when the load, the capture or the hide script fails. If a script error has already
    // ended the engine or the prewarm, that first reason stands.
    if (!dead_ && !prewarmFailed_) die("sandbox bundle failed to load");
}

// Answers "bytecode", "source" or "failed". bootContext tests for "failed", and startOnThread
// prints the other two in its boot diagnostic.
std::string LocalSandboxEngine::loadSandboxBundle(const std::string& source,
                                             const std::optional<SandboxResources::Bytes>& bytecode,
                                             const std::string& filename) {
    // On a refusal nothing is evaluated. A prewarm stays silent because its context is thrown away
    // and the real start comes through here again and reports it.
    if (const auto& refusal = resources_->refusal()) {
        if (!prewarming_) diag("bundle-mismatch", *refusal);
        return "failed";
    }
    if (bytecode) {
        auto result = js_->evaluateBytecode(*bytecode, source);
        if (result) return "bytecode";
        // A bytecode failure is only a diagnostic, not a script error, so it doesn't end the
        // engine. The source attempt runs under the same deadline, with whatever time is left.
        diag("bytecode", filename + ": falling back to source \u2014 " + firstNonEmptyLine(result.error().description()));
    }
    auto result = js_->evaluate(source, filename, false);
    if (result) return "source";
    reportScriptError(result.error(), filename);
    return "failed";
}

// Does the costly part of boot ahead of the start. While prewarming_ is set, die() only raises
// prewarmFailed_, so a failed attempt leaves the engine alive and able to boot afresh.
void LocalSandboxEngine::prewarmOnThread() {
    checkOn(*queue_, "LocalSandboxEngine");
    if (started_ || dead_) return;
    prewarming_ = true;
    bootContext();
    prewarming_ = false;
    if (prewarmFailed_) {
        prewarmFailed_ = false;
        // bootContext returns early when js_ is set, so a failed context has to be dropped or the
        // real start would use it.
        js_.reset();
        prewarmed_ = false;
        prewarmedMirror_ = false;
        bundleEval_.reset();
    }
}

// Gives no value if the engine is dead, the call threw or the script was interrupted. A call that
// returned normally is still checked for an interrupt, so its result can't outlive the deadline.
std::optional<std::string> LocalSandboxEngine::callDispatch(const std::string& kind, const std::string& arg) {
    if (dead_ || !js_) return std::nullopt;
    auto result = js_->call("__bwDispatch", {kind, arg});
    if (!result) {
        reportScriptError(result.error(), kind);
        return std::nullopt;
    }
    endIfInterrupted(kind);
    if (dead_) return std::nullopt;
    return result->string();
}

// Body of the first boot task: sends one JSON text holding html and config to the bundle's "boot"
// handler, then runs the afterBoot callback if the engine survived.
void LocalSandboxEngine::bootConfigBody() {
    JSONObject config;
    config.setValue(JSONValue::number(static_cast<double>(config_.memoryLimitBytes)), "memoryLimitBytes");
    config.setValue(JSONValue::number(config_.cpuLimitMs), "cpuLimitMs");
    config.setValue(JSONValue::number(config_.cpuQuotaMs), "cpuQuotaMs");
    config.setValue(JSONValue::number(config_.cpuQuotaWindowMs), "cpuQuotaWindowMs");
    config.setValue(JSONValue::number(config_.cpuKillAfterMs), "cpuKillAfterMs");
    config.setValue(JSONValue::number(config_.mainThreadQuotaMs), "mainThreadQuotaMs");
    config.setValue(JSONValue::number(static_cast<double>(config_.maxTimers)), "maxTimers");
    config.setValue(JSONValue::boolean(visible_), "visible");
    config.setValue(JSONValue::string(std::string(rawValue(config_.policy))), "policy");
    JSONObject viewport;
    viewport.setValue(JSONValue::number(config_.innerWidth), "innerWidth");
    viewport.setValue(JSONValue::number(config_.innerHeight), "innerHeight");
    viewport.setValue(JSONValue::number(config_.devicePixelRatio), "dpr");
    config.setValue(JSONValue::object(std::move(viewport)), "viewport");
    config.setValue(JSONValue::string(config_.theme), "theme");
    config.setValue(stringMapObject(SdkPolicy::checkThemeParams(stringMapObject(config_.themeParams))), "themeParams");
    auto locale = SdkPolicy::checkLocale(JSONValue::string(config_.locale));
    config.setValue(JSONValue::string(locale ? *locale : std::string(SdkPolicy::defaultLocale)), "locale");
    config.setValue(JSONValue::object(config_.contentSafeArea.json()), "contentSafeArea");
    config.setValue(JSONValue::number(1), "profile");
    // A preview gets an empty object without storagePreload being called, so its stored data is
    // neither checked nor reported.
    config.setValue(JSONValue::object(config_.context.preview ? JSONObject() : storagePreload()), "storage");
    JSONValue::Array features;
    // Keeps the names found in both sets: runtime {a, b} with configured {b, c} sends ["b"].
    for (const auto& name : runtimeFeatures_)  // a std::set: already in ascending byte order
        if (config_.features.contains(name)) features.push_back(JSONValue::string(name));
    config.setValue(JSONValue::array(std::move(features)), "features");
    JSONObject fields = bootContextFields();
    for (size_t i = 0; i < fields.size(); ++i) config.setValue(fields.values()[i], fields.keys()[i]);

    JSONObject message;
    message.setValue(JSONValue::string(html_), "html");
    message.setValue(JSONValue::object(std::move(config)), "config");
    callDispatch("boot", JSONValue::object(std::move(message)).jsonText());
    if (dead_) return;
    if (auto callback = afterBoot()) hostWork([&] { callback(*js_); });
}

// Both areas are checked as one commit, so a fault in either leaves the widget with neither. An
// area missing from the checked result is left out of the preload.
JSONObject LocalSandboxEngine::storagePreload() {
    JSONObject commit;
    commit.setValue(stringMapObject(config_.storage.local), "local");
    commit.setValue(stringMapObject(config_.storage.session), "session");
    auto checked = SdkPolicy::checkStorageCommit(JSONValue::object(std::move(commit)));
    JSONObject preload;
    if (!checked) {
        diag("storage-rejected", "the preload is not { local, session } objects of strings within " +
                                     std::to_string(SdkPolicy::storageQuotaBytes) +
                                     " bytes each; the widget starts with empty storage");
        return preload;
    }
    if (checked->local) preload.setValue(stringMapObject(*checked->local), "local");
    if (checked->session) preload.setValue(stringMapObject(*checked->session), "session");
    return preload;
}

JSONObject LocalSandboxEngine::bootContextFields() {
    WidgetContext context = config_.context.effective();
    JSONObject fields = dataObject(SdkPolicy::checkWidgetData(config_.data, context.isCopy));
    fields.setValue(JSONValue::boolean(context.isCopy), "isCopy");
    fields.setValue(JSONValue::boolean(context.canQuery), "canQuery");
    fields.setValue(JSONValue::boolean(context.preview), "isPreview");
    // The chat type is null for a copy, a preview or an unknown type, even when the other context
    // fields are filled in.
    bool hideChat = context.isCopy || context.preview || !context.chatType;
    fields.setValue(hideChat ? JSONValue::null() : JSONValue::string(std::string(rawValue(*context.chatType))),
                    "chatType");
    fields.setValue(context.canQuery && !context.preview ? viewerObject(context.viewer) : JSONValue::null(), "viewer");
    fields.setValue(JSONValue::boolean(context.wallet), "wallet");
    return fields;
}

// Rejected entries are named in a single diagnostic, joined as "a and b". Both keys are present in
// the result whatever happens, with null for a missing or rejected value.
JSONObject LocalSandboxEngine::dataObject(const SdkPolicy::CheckedWidgetData& data) {
    if (!data.rejected.empty()) {
        std::string names;
        for (const auto& name : data.rejected) names += (names.empty() ? "" : " and ") + name;
        diag("data-rejected", names + ": not text of at most " + std::to_string(SdkPolicy::maxWidgetDataBytes) +
                                  " bytes (UTF-8, no NUL); the widget sees null");
    }
    JSONObject object;
    object.setValue(data.chatData ? JSONValue::string(*data.chatData) : JSONValue::null(), "chatData");
    object.setValue(data.publicData ? JSONValue::string(*data.publicData) : JSONValue::null(), "publicData");
    return object;
}

JSONValue LocalSandboxEngine::viewerObject(const std::optional<WidgetViewer>& viewer) {
    if (!viewer) return JSONValue::null();
    auto checked = SdkPolicy::checkViewer(*viewer);
    // Each rejected field gets its own diagnostic, with the text from viewerFieldRules or the
    // general wording if no rule matches. The remaining viewer is still sent if the check returned
    // one.
    for (const auto& field : checked.rejected) {
        std::string rule = "breaks its rule";
        for (const auto& [name, text] : SdkPolicy::viewerFieldRules)
            if (name == field) rule = std::string(text);
        diag("data-rejected", "viewer." + field + ": " + rule + "; the widget does not see it");
    }
    if (!checked.viewer) return JSONValue::null();
    return JSONValue::object(checked.viewer->json());
}

}  // namespace bw
