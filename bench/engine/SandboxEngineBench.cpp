// Engine boot to the first ops batch for a small widget (from source and from bytecode, native and
// boxed), and the overhead of one task turn (an empty event) per backend.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "bench/engine/OpsCountingDelegate.h"

namespace {

using namespace bw;

// Answers "loaded" with one small ops batch; every other kind does nothing.
std::string widgetBundle() {
    // The source opens with the same glue line that resources() also passes separately as the
    // stamp, so both are taken from BundleStamp::glue().
    return BundleStamp::glue().line() + "\n" + R"JS((function (g) {
  const host = g.__host;
  g.__bwDispatch = function (kind, arg) {
    if (kind === "loaded") host("ops", '[{"op":"el","id":1,"tag":"div"},{"op":"text","id":2,"text":"hi"}]');
  };
})(globalThis);
)JS";
}

// The bytecode comes from a short-lived native context, also when a boxed engine will run it.
// Without bytecode, compiled stays empty and only the source is handed over.
std::shared_ptr<const SandboxResources> resources(bool bytecode) {
    std::string source = widgetBundle();
    std::optional<SandboxResources::Bytes> compiled;
    if (bytecode) {
        QuickJSContext compiler(64 << 20, JSThread::jsStackLimit, QuickJSBackend::native);
        if (auto bytes = compiler.compileBytecode(source, "sandbox-bundle.js")) compiled = *bytes;
    }
    std::string stamp = BundleStamp::glue().line() + "\n";
    return std::make_shared<const SandboxResources>(source, stamp, stamp, compiled, std::nullopt);
}

void BootToFirstOps(benchmark::State& state, QuickJSBackend backend, bool bytecode) {
    if (backend == QuickJSBackend::boxed && !isBoxedAvailable()) {
        state.SkipWithError("no boxed engine in this build");
        return;
    }
    // Built once before the loop, so compiling stays out of the timing and the engines share one
    // copy.
    auto bundles = resources(bytecode);
    for (auto _ : state) {
        // A fresh delegate starts at 0 batches; a reused one would satisfy waitFor(1) at once from
        // the second iteration on.
        auto delegate = std::make_shared<OpsCountingDelegate>();
        auto engine = LocalSandboxEngine::create("<div></div>", SandboxConfig(400, 300, 2, "light"), bundles, backend);
        // Set before start() so that the first batch finds a delegate to count it.
        engine->setDelegate(delegate);
        engine->start();
        // After 30 seconds without a batch the program ends, as a timeout must not be reported as
        // a boot time.
        if (!delegate->waitFor(1)) std::abort();
        // Destroying the engine is not part of a boot, so the clock stops for it.
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

// Boots one engine outside the timed loop, then times batches of 100 events, which spreads the
// cost of the single sync over 100 turns.
void TaskTurn(benchmark::State& state, QuickJSBackend backend) {
    if (backend == QuickJSBackend::boxed && !isBoxedAvailable()) {
        state.SkipWithError("no boxed engine in this build");
        return;
    }
    auto delegate = std::make_shared<OpsCountingDelegate>();
    SandboxConfig config(400, 300, 2, "light");
    auto engine = LocalSandboxEngine::create("<div></div>", config, resources(false), backend);
    engine->setDelegate(delegate);
    engine->start();
    if (!delegate->waitFor(1)) std::abort();
    constexpr int batch = 100;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) engine->event("{}");
        // The empty task makes the loop wait for the queue; otherwise it would time little more
        // than posting the events.
        engine->queue().sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // A death during the loop turns the result into an error that carries its reason.
    if (auto died = delegate->died(); !died.empty()) state.SkipWithError(died.c_str());
}

BENCHMARK_CAPTURE(BootToFirstOps, native_source, QuickJSBackend::native, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BootToFirstOps, native_bytecode, QuickJSBackend::native, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BootToFirstOps, boxed_source, QuickJSBackend::boxed, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BootToFirstOps, boxed_bytecode, QuickJSBackend::boxed, true)->Unit(benchmark::kMillisecond);
// The time shown is for a batch of 100: 250 microseconds would mean 2.5 per turn. The items rate
// already counts single turns.
BENCHMARK_CAPTURE(TaskTurn, native, QuickJSBackend::native)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(TaskTurn, boxed, QuickJSBackend::boxed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
