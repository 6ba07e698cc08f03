// Evaluation speed of a fixed script set and the host-call rate, per engine backend, and of the same
// scripts on plain QuickJS-ng (the fetched sources without the patch series) as the baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "bench/plain/PlainQuickJS.h"
#include "bench/runtime/EngineScripts.h"

namespace {

using bw::bench::Script;
using bw::bench::engineScripts;

// Times repeated calls of a script's run() through QuickJSContext, on the native backend and on
// the boxed one where it is available, and through a plain engine handle. Which backends exist is
// known only at run time, so main registers the benchmarks itself instead of using the static
// macros. Every benchmark function builds its own engine and evaluates the setup text outside the
// timed loop, so iterations pay only for run(). Names end in the backend's raw value or in /plain,
// which puts the rows of one script side by side.
std::vector<bw::QuickJSBackend> backends() {
    std::vector<bw::QuickJSBackend> list{bw::QuickJSBackend::native};
    if (bw::isBoxedAvailable()) list.push_back(bw::QuickJSBackend::boxed);
    return list;
}

void runScript(benchmark::State& state, bw::QuickJSBackend backend, const Script& script) {
    // 256 << 20 is a memory limit of 256 MiB and 1 << 20 a stack limit of 1 MiB. runPlain passes
    // the same two numbers; change them together or the rows stop being comparable.
    bw::QuickJSContext js(256 << 20, 1 << 20, backend);
    if (!js.evaluate(script.setup, "bench.js")) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        auto result = js.call("run", {});
        if (!result) {
            // SkipWithError does not leave the loop by itself, so the return has to follow it.
            state.SkipWithError(result.error().description().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}

void runPlain(benchmark::State& state, const Script& script) {
    bw_plain_engine* js = bw_plain_new(script.setup, 256 << 20, 1 << 20);
    if (!js) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        // A non-zero status ends the loop with break, not return, so that bw_plain_free below
        // still runs.
        if (bw_plain_run(js) != 0) {
            state.SkipWithError("run threw");
            break;
        }
    }
    bw_plain_free(js);
}

// A string host function called from a script loop: argument texts in, a string answer out.
void hostCalls(benchmark::State& state, bw::QuickJSBackend backend) {
    // Has to equal the loop bound written in the script text below, because the item rate is
    // computed from it.
    constexpr int callsPerRun = 10000;
    bw::QuickJSContext js(64 << 20, 1 << 20, backend);
    // The first argument comes back as the answer, so each call adds the 3 characters of 'now' and
    // run() returns 30000.
    js.registerFunction("__host", [](const std::vector<std::string>& args) {
        return bw::HostReturn::string(args.empty() ? std::string() : args[0]);
    });
    js.evaluate("function run() { let n = 0; for (let i = 0; i < 10000; i++) n += __host('now', i).length; return n; }",
                "bench.js");
    for (auto _ : state) benchmark::DoNotOptimize(js.call("run", {}));
    state.SetItemsProcessed(state.iterations() * callsPerRun);
}

// The ops path: a 64 Ki-word Int32Array and a text handed over in place.
void opsCalls(benchmark::State& state, bw::QuickJSBackend backend) {
    bw::QuickJSContext js(64 << 20, 1 << 20, backend);
    int64_t sum = 0;
    js.registerOpsFunction("__hostOps", [&](std::span<const int32_t> words, std::span<const uint8_t> text) {
        // Each call adds 65536 + 4096 = 69632, which makes the handler read both spans' sizes; sum
        // is kept alive after the loop.
        sum += static_cast<int64_t>(words.size() + text.size());
    });
    js.evaluate("const words = new Int32Array(65536).fill(7); const strings = 'x'.repeat(4096);"
                "function run() { for (let i = 0; i < 100; i++) __hostOps(words, strings); }",
                "bench.js");
    for (auto _ : state) benchmark::DoNotOptimize(js.call("run", {}));
    state.SetItemsProcessed(state.iterations() * 100);
    // One call hands over 65536 * 4 + 4096 = 266240 bytes. The factor 100 here and in the item
    // count is the loop bound in the script.
    state.SetBytesProcessed(state.iterations() * 100 * (65536 * 4 + 4096));
    benchmark::DoNotOptimize(sum);
}

}  // namespace

int main(int argc, char** argv) {
    for (bw::QuickJSBackend backend : backends()) {
        const std::string suffix = "/" + std::string(bw::rawValue(backend));
        for (const Script& script : engineScripts)
            benchmark::RegisterBenchmark(("Engine/" + std::string(script.name) + suffix).c_str(), runScript,
                                         backend, script)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Engine/host-calls" + suffix).c_str(), hostCalls, backend)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Engine/ops-calls" + suffix).c_str(), opsCalls, backend)
            ->Unit(benchmark::kMillisecond);
    }
    // The plain engine has no backend choice, so its rows are registered once, outside the backend
    // loop.
    for (const Script& script : engineScripts)
        benchmark::RegisterBenchmark(("Engine/" + std::string(script.name) + "/plain").c_str(), runPlain, script)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
