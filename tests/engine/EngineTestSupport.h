// Shared by the sandbox engine suites: a recording delegate, a fixture sandbox bundle and a clock
// whose thread CPU time a task can move from inside the script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "platform/Clock.h"
#include "tests/runtime/Backends.h"

namespace bw::test {

inline std::string backendName(const ::testing::TestParamInfo<QuickJSBackend>& info) {
    return std::string(rawValue(info.param));
}

// A sandbox bundle that records every dispatch as a "trace" log line ("<kind> <arg>"), runs the
// "js" member of an event's JSON as a function of `t` (the captured host functions and a script
// queue), answers "nextScript" from that queue and "morph" with "1".
inline std::string fixtureBundle(const std::string& extra = "") {
    return BundleStamp::glue().line() + "\n" + R"JS((function (g) {
  const host = g.__host, hostOps = g.__hostOps, hostCanvas = g.__hostCanvas, hostBinary = g.__hostBinary;
  const t = { host, hostOps, hostCanvas, hostBinary, scripts: [], endTick: "", endTicks: 0, g };
  t.log = (text) => host("log", "result:" + text);
  g.__bwDispatch = function (kind, arg) {
    if (kind === "nextScript") {
      const s = t.scripts.shift();
      return s === undefined ? "" : (typeof s === "string" ? s : JSON.stringify(s));
    }
    if (kind === "endTick") { t.endTicks++; return typeof t.endTick === "function" ? t.endTick() : t.endTick; }
    host("log", "trace:" + kind + " " + arg);
    const handler = kind === "event" ? JSON.parse(arg).js : t["on" + kind];
    if (handler) return (typeof handler === "function" ? handler : new Function("t", handler))(t);
    if (kind === "morph") return "1";
  };
)JS" + extra + "\n})(globalThis);\n";
}

inline std::shared_ptr<const SandboxResources> fixtureResources(
    const std::string& sandbox = fixtureBundle(), std::optional<SandboxResources::Bytes> bytecode = std::nullopt) {
    std::string stamp = BundleStamp::glue().line() + "\n";
    return std::make_shared<const SandboxResources>(sandbox, stamp + "/* renderer */", stamp + "/* validator */",
                                                    std::move(bytecode), std::nullopt);
}

// The event whose handler runs `js` with `t` in scope.
inline std::string jsEvent(const std::string& js) {
    std::string json = "{\"js\":";
    JSONValue::appendQuoted(js, json);
    return json + "}";
}

class RecordingDelegate : public QuietSandboxEngineDelegate {
public:
    struct Entry {
        std::string what;  // "ops", "log", "diag", "died", ...
        std::string a;
        std::string b;
    };

    std::function<LayoutQueryAnswer(const std::string&)> answerQuery = [](const std::string&) {
        return LayoutQueryAnswer{"{}", std::nullopt};
    };
    // Called for every log line on the engine's thread (tests burn CPU or block here).
    std::function<void(const std::string& level, const std::string& text)> onLog;
    // Called for every report recorded (its `what` and first text), on the thread that made it:
    // tests make the host slow here.
    std::function<void(const std::string& what, const std::string& a)> onReport;
    std::vector<StagedCanvasBatches> canvasBatches;
    std::vector<BinaryOpsPayload> binaryBatches;
    std::vector<SandboxStats> stats;
    std::vector<SdkPolicy::StorageCommit> commits;

    void engineTaskStarted(SandboxEngine&) override { record("started"); }
    void engineTaskCompleted(SandboxEngine&) override { record("completed"); }
    void engineOps(SandboxEngine&, const std::string& ops) override { record("ops", ops); }
    void engineOpsWithCanvas(SandboxEngine& engine, const std::string& ops, const StagedCanvasBatches& canvas) override {
        {
            std::lock_guard lock(mutex_);
            canvasBatches.push_back(canvas);
        }
        if (passThroughDefaults) return SandboxEngineDelegate::engineOpsWithCanvas(engine, ops, canvas);
        record("ops", ops);
    }
    void engineBinaryOps(SandboxEngine& engine, const BinaryOpsPayload& payload,
                         const StagedCanvasBatches& canvas) override {
        {
            std::lock_guard lock(mutex_);
            binaryBatches.push_back(payload);
        }
        if (passThroughDefaults) return SandboxEngineDelegate::engineBinaryOps(engine, payload, canvas);
        record("binary", std::to_string(payload.words.size()));
    }
    LayoutQueryAnswer engineQuery(SandboxEngine&, const std::string& query) override {
        record("query", query);
        return answerQuery(query);
    }
    void engineListen(SandboxEngine&, const std::string& text) override { record("listen", text); }
    void enginePreventDefault(SandboxEngine&, const std::string& text) override { record("pd", text); }
    void engineRequestsFrame(SandboxEngine&) override { record("frameRequest"); }
    void engineLog(SandboxEngine&, const std::string& level, const std::string& text) override {
        if (onLog) onLog(level, text);
        record("log", level, text);
    }
    void engineDiag(SandboxEngine&, const std::string& code, const std::string& detail) override {
        record("diag", code, detail);
    }
    void engineBridge(SandboxEngine&, const std::string& method, const std::string& args) override {
        record("bridge", method, args);
    }
    void engineStorageCommit(SandboxEngine&, const SdkPolicy::StorageCommit& commit) override {
        std::lock_guard lock(mutex_);
        commits.push_back(commit);
    }
    void engineAnim(SandboxEngine&, const std::string& text) override { record("anim", text); }
    void engineLoaded(SandboxEngine&) override { record("loaded"); }
    void engineStats(SandboxEngine&, const SandboxStats& s) override {
        {
            std::lock_guard lock(mutex_);
            stats.push_back(s);
        }
        record("stats");
    }
    void engineDied(SandboxEngine&, const std::string& reason) override { record("died", reason); }

    bool passThroughDefaults = false;

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The texts (`a`, or `a` + " " + `b` when `b` is set) of one kind of entry, in order.
    std::vector<std::string> texts(const std::string& what) const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.what != what) continue;
            out.push_back(e.b.empty() ? e.a : e.a + " " + e.b);
        }
        return out;
    }
    // Log texts of the fixture's "trace" and "result" levels.
    std::vector<std::string> logs(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.what == "log" && e.a == level) out.push_back(e.b);
        return out;
    }
    std::vector<std::string> diags(const std::string& code) const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.what == "diag" && e.a == code) out.push_back(e.b);
        return out;
    }
    std::vector<std::string> deaths() const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.what == "died") out.push_back(e.a);
        return out;
    }
    std::vector<std::string> dispatched() const {
        std::vector<std::string> out;
        for (const auto& text : logs("trace")) out.push_back(text.substr(0, text.find(' ')));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        canvasBatches.clear();
        binaryBatches.clear();
        stats.clear();
        commits.clear();
    }
    // Waits (ten seconds unless told otherwise) until `ready` holds; for reports from other threads
    // and for conditions no report announces.
    bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

protected:
    void record(std::string what, std::string a = "", std::string b = "") {
        if (onReport) onReport(what, a);
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(what), std::move(a), std::move(b)});
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// A manual clock installed for the life of the guard. The clock itself lives for the whole process:
// an engine's thread may still read it for a moment after its engine is released.
class TestClock {
public:
    explicit TestClock(double start = 1000.0, double cpuStart = 0.0) : scoped_(clock()) {
        clock().setTime(start);
        clock().setThreadCPUTime(cpuStart);
    }
    ManualClock& operator*() { return clock(); }
    ManualClock* operator->() { return &clock(); }

private:
    static ManualClock& clock() {
        static ManualClock* instance = new ManualClock();
        return *instance;
    }
    ScopedClock scoped_;
};

// `elapse(seconds)`, for `setAfterBoot`: a built-in that moves the manual clock from inside the
// script, as a slow built-in would. The time a delegate call takes is the host's, not the script's.
inline SandboxEngine::AfterBoot elapseBuiltIn(ManualClock& clock) {
    return [&clock](QuickJSContext& js) {
        js.registerFunction("elapse", [&clock](const std::vector<std::string>& arguments) {
            if (!arguments.empty()) clock.advance(std::stod(arguments[0]));
            return HostReturn::undefined();
        });
    };
}

// Waits until the blocks posted to the engine's thread so far have run, and the blocks they posted
// in turn (a timer is armed by a block of its own).
// Drops the last hold on an engine on the engine's own thread and waits for it, so the test process
// cannot end while that thread is still freeing the context (leak checks at exit would see it half
// freed).
inline void releaseOnItsThread(std::shared_ptr<LocalSandboxEngine> engine) {
    if (!engine) return;
    auto released = std::make_shared<std::promise<void>>();
    auto done = released->get_future();
    auto& queue = engine->queue();
    queue.async([engine = std::move(engine), released]() mutable {
        engine.reset();
        released->set_value();
    });
    done.wait_for(std::chrono::seconds(10));
}

// A host's engine: a remote one has no context here and is simply dropped.
inline void releaseOnItsThread(std::shared_ptr<SandboxEngine> engine) {
    auto local = std::dynamic_pointer_cast<LocalSandboxEngine>(engine);
    engine.reset();
    releaseOnItsThread(std::move(local));
}

// Local or remote engine: each has a thread of its own.
template <typename Engine>
void settle(Engine& engine) {
    engine.queue().sync([] {});
    engine.queue().sync([] {});
}

inline SandboxConfig testConfig() {
    SandboxConfig config(400, 300, 2, "light");
    return config;
}

// An engine booted from the fixture with a recording delegate.
struct BootedEngine {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<LocalSandboxEngine> engine;

    explicit BootedEngine(SandboxConfig config = testConfig(), QuickJSBackend backend = QuickJSBackend::native,
                          std::shared_ptr<const SandboxResources> resources = fixtureResources(),
                          std::string html = "<p>hi</p>")
        : BootedEngine(std::make_shared<RecordingDelegate>(), std::move(config), backend, std::move(resources),
                       std::move(html)) {}
    // The same with a delegate of the test's own (a RecordingDelegate that records more), and what
    // runs after the boot message if given.
    BootedEngine(std::shared_ptr<RecordingDelegate> recorder, SandboxConfig config,
                 QuickJSBackend backend = QuickJSBackend::native,
                 std::shared_ptr<const SandboxResources> resources = fixtureResources(), std::string html = "<p>hi</p>",
                 SandboxEngine::AfterBoot afterBoot = nullptr)
        : delegate(std::move(recorder)) {
        engine = LocalSandboxEngine::create(std::move(html), std::move(config), std::move(resources), backend);
        engine->setDelegate(delegate);
        if (afterBoot) engine->setAfterBoot(std::move(afterBoot));
        engine->start();
        settle(*engine);
    }
    ~BootedEngine() { releaseOnItsThread(std::move(engine)); }
    BootedEngine(BootedEngine&&) = default;

    // Runs `js` in an event task and waits for it.
    void run(const std::string& js) {
        engine->event(jsEvent(js));
        settle(*engine);
    }
    std::vector<std::string> results() const { return delegate->logs("result"); }
};

}  // namespace bw::test
