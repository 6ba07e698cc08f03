// The built sandbox bundle in the engine: boot of the counter widget to its first ops batch (source
// or bytecode, native or boxed), and ops per second from a widget that creates 10,000 nodes (under
// the default memory limit when boxed), with the engine's memory once they exist.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"

namespace {

class WaitingDelegate : public bw::QuietSandboxEngineDelegate {
public:
    void engineOps(bw::SandboxEngine&, const std::string& ops) override {
        std::lock_guard lock(mutex_);
        for (size_t at = ops.find("\"op\":"); at != std::string::npos; at = ops.find("\"op\":", at + 1)) ++ops_;
        ++batches_;
        changed_.notify_all();
    }
    bw::LayoutQueryAnswer engineQuery(bw::SandboxEngine&, const std::string&) override { return {"{}", std::nullopt}; }
    void engineLoaded(bw::SandboxEngine&) override { finish(); }
    void engineDied(bw::SandboxEngine&, const std::string&) override { finish(); }

    // Waits for the first ops batch (or for "loaded" with `untilLoaded`); the op count seen.
    int64_t wait(bool untilLoaded) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return untilLoaded ? loaded_ : batches_ > 0 || loaded_; });
        return ops_;
    }

private:
    void finish() {
        std::lock_guard lock(mutex_);
        loaded_ = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t ops_ = 0;
    int64_t batches_ = 0;
    bool loaded_ = false;
};

std::shared_ptr<const bw::SandboxResources> resources(bool bytecode) {
    static auto built = std::make_shared<const bw::SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    static auto source = std::make_shared<const bw::SandboxResources>(
        built->sandboxBundle(), built->rendererBundle(), built->validatorBundle(), std::nullopt, std::nullopt);
    return bytecode ? built : source;
}

const char* counter = R"(<span id="n">0</span><button id="b">+1</button>
<script>let n = 0; b.onclick = () => { document.getElementById("n").textContent = String(++n); };</script>)";
const char* tenThousand = R"(<div id="list"></div><script>
const list = document.getElementById("list");
for (let i = 0; i < 10000; i++) { const p = document.createElement("p"); p.className = "row"; p.textContent = "row " + i; list.appendChild(p); }
</script>)";

struct Booted {
    int64_t ops = 0;
    int64_t memoryBytes = 0;
};

Booted boot(const char* html, bool bytecode, bw::QuickJSBackend backend, bool untilLoaded) {
    auto delegate = std::make_shared<WaitingDelegate>();
    bw::SandboxConfig config(400, 300, 2, "light");
    config.cpuLimitMs = 5000;  // the boxed engine needs more than the default slice for 10,000 nodes
    // The native engine's objects are twice as wide: its 10,000 rows take about 10 MB.
    if (backend == bw::QuickJSBackend::native) config.memoryLimitBytes = 12 << 20;
    auto engine = bw::LocalSandboxEngine::create(html, config, resources(bytecode), backend);
    engine->setDelegate(delegate);
    engine->start();
    Booted booted;
    booted.ops = delegate->wait(untilLoaded);
    if (auto usage = engine->memoryUsage()) booted.memoryBytes = (*usage)["malloc"];
    engine->terminate();
    return booted;
}

void CounterBootToFirstOps(benchmark::State& state) {
    const bool bytecode = state.range(0) != 0;
    const auto backend = state.range(1) != 0 ? bw::QuickJSBackend::boxed : bw::QuickJSBackend::native;
    if (backend == bw::QuickJSBackend::boxed && !bw::isBoxedAvailable()) return state.SkipWithError("no boxed engine");
    for (auto _ : state) benchmark::DoNotOptimize(boot(counter, bytecode, backend, false).ops);
}
BENCHMARK(CounterBootToFirstOps)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"bytecode", "boxed"})->UseRealTime()->Unit(benchmark::kMillisecond);

void TenThousandNodesOps(benchmark::State& state) {
    const auto backend = state.range(0) != 0 ? bw::QuickJSBackend::boxed : bw::QuickJSBackend::native;
    if (backend == bw::QuickJSBackend::boxed && !bw::isBoxedAvailable()) return state.SkipWithError("no boxed engine");
    int64_t ops = 0;
    int64_t memory = 0;
    for (auto _ : state) {
        Booted booted = boot(tenThousand, true, backend, true);
        ops += booted.ops;
        memory = std::max(memory, booted.memoryBytes);
    }
    state.SetItemsProcessed(ops);
    state.counters["memoryMiB"] = static_cast<double>(memory) / (1 << 20);
}
BENCHMARK(TenThousandNodesOps)->Arg(0)->Arg(1)->ArgNames({"boxed"})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
