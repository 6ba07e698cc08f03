// The boxed engine against the native one on the same scripts (boxed/native time ratio per script, beside
// the ratio it should stay within), the host-call rate of each, and the cost of a box: creation time and the
// resident memory of an idle box.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "bench/runtime/EngineScripts.h"

namespace {

using Clock = std::chrono::steady_clock;

using bw::bench::Script;

const Script hostCalls = {
    "host-calls", "function run() { let n = 0; for (let i = 0; i < 10000; i++) n += __host('now', i).length; return n; }"};
constexpr double hostCallsPerRun = 10000;
// The most a script may take boxed, as a multiple of its native time.
constexpr double targetRatio = 1.3;

std::unique_ptr<bw::QuickJSContext> context(bw::QuickJSBackend backend, const Script& script) {
    auto js = std::make_unique<bw::QuickJSContext>(256 << 20, 0x600000, backend);
    js->registerFunction("__host", [](const std::vector<std::string>& args) {
        return bw::HostReturn::string(args.empty() ? std::string() : args[0]);
    });
    if (!js->evaluate(script.setup, "bench.js")) return nullptr;
    return js;
}

double secondsPerRun(bw::QuickJSContext& js) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(js.call("run", {}));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration runs the script once on each backend; the counters give both times and their ratio.
void sideBySide(benchmark::State& state, const Script& script) {
    auto native = context(bw::QuickJSBackend::native, script);
    auto boxed = context(bw::QuickJSBackend::boxed, script);
    if (!native || !boxed) {
        state.SkipWithError("setup failed");
        return;
    }
    double nativeBest = 1e9, boxedBest = 1e9;
    for (auto _ : state) {
        nativeBest = std::min(nativeBest, secondsPerRun(*native));
        boxedBest = std::min(boxedBest, secondsPerRun(*boxed));
    }
    state.counters["native_ms"] = nativeBest * 1e3;
    state.counters["boxed_ms"] = boxedBest * 1e3;
    state.counters["boxed/native"] = boxedBest / nativeBest;
    state.counters["target"] = targetRatio;
    state.counters["met"] = boxedBest / nativeBest <= targetRatio ? 1 : 0;
    if (std::string(script.name) == "host-calls") {
        state.counters["native_calls/s"] = hostCallsPerRun / nativeBest;
        state.counters["boxed_calls/s"] = hostCallsPerRun / boxedBest;
    }
}

void boxCreation(benchmark::State& state) {
    for (auto _ : state) {
        qjsbox_box* box = qjsbox_new(nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(box);
        qjsbox_free(box);
    }
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

// Resident memory added by each idle box (created with the default options, nothing evaluated).
void idleBoxResidentMemory(benchmark::State& state) {
    constexpr int boxes = 20;
    double perBox = 0;
    for (auto _ : state) {
        std::vector<qjsbox_box*> held;
        size_t before = residentBytes();
        for (int i = 0; i < boxes; i++) held.push_back(qjsbox_new(nullptr, nullptr, nullptr));
        perBox = static_cast<double>(residentBytes() - before) / boxes;
        for (qjsbox_box* box : held) qjsbox_free(box);
    }
    state.counters["resident_KiB_per_box"] = perBox / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    if (bw::isBoxedAvailable()) {
        std::vector<Script> scripts(std::begin(bw::bench::engineScripts), std::end(bw::bench::engineScripts));
        scripts.push_back(hostCalls);
        for (const Script& script : scripts)
            benchmark::RegisterBenchmark(("BoxVsNative/" + std::string(script.name)).c_str(), sideBySide, script)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Box/creation", boxCreation)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Box/idle-resident-memory", idleBoxResidentMemory)->Iterations(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
