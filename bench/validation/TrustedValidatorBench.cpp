// The trusted validator on the native validator benchmark's mixed batches, with the native model
// on and off (the script's own rules), and the latency of 16 validators that share the validator
// threads, each fed from its own host thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/validation/TrustedValidator.h"
#include "bench/validation/MixedBatch.h"

namespace bw {
namespace {

const std::string bootOps =
    R"([{"op":"el","id":2,"tag":"html"},{"op":"el","id":3,"tag":"head"},{"op":"el","id":4,"tag":"body"},)"
    R"({"op":"ins","id":2,"parent":1,"before":null},{"op":"ins","id":3,"parent":2,"before":null},)"
    R"({"op":"ins","id":4,"parent":2,"before":null}])";

std::shared_ptr<TrustedValidator> validator(bool native, std::shared_ptr<JSThread> thread = nullptr) {
    static auto resources = std::make_shared<SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    auto made = TrustedValidator::create("light", resources, std::move(thread), nullptr);
    if (!made) return nullptr;
    auto v = made.value();
    v->useNativeModel(native);
    v->markLoaded();
    v->processOps(bootOps);
    return v;
}

void MixedOpsThroughValidator(benchmark::State& state) {
    auto v = validator(state.range(1) != 0);
    if (!v) return state.SkipWithError("no validator");
    std::string batch = bench::mixedBatchText(int(state.range(0)));
    for (int warm = 0; warm < 3; ++warm) v->processOpsForRenderer(batch, {}, true);
    for (auto _ : state) benchmark::DoNotOptimize(v->processOpsForRenderer(batch, {}, true));
    if (auto stop = v->stopped()) state.SkipWithError(stop->c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(state.range(1) ? "native model" : "script");
}
BENCHMARK(MixedOpsThroughValidator)
    ->ArgsProduct({{1000, 10000}, {1, 0}})
    ->ArgNames({"ops", "native"})
    ->UseRealTime()  // the work runs on the validator thread while this one waits
    ->Unit(benchmark::kMillisecond);

// Each benchmark thread is a widget host with its own validator on the shared threads.
void SharedThreadsLatency(benchmark::State& state) {
    static std::vector<std::shared_ptr<TrustedValidator>> validators(16);
    auto& v = validators[size_t(state.thread_index())];
    if (!v) v = validator(true, TrustedValidator::sharedThreadForNextValidator());
    if (!v) return state.SkipWithError("no validator");
    std::string batch = bench::mixedBatchText(int(state.range(0)));
    v->processOpsForRenderer(batch, {}, true);
    for (auto _ : state) benchmark::DoNotOptimize(v->processOpsForRenderer(batch, {}, true));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(std::to_string(TrustedValidator::sharedThreadCount()) + " shared threads");
}
BENCHMARK(SharedThreadsLatency)->Arg(100)->Arg(1000)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bw

BENCHMARK_MAIN();
