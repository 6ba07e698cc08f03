// Host creation to the first validated ops batch at the renderer, with engine and validator made
// cold or taken from their pools, the engine local or in the sandboxed service. Both run the built
// sandbox bundle and validate through the process's default validator (the trusted one), so the
// figure is the host's own path, the engine's boot (and, remote, the service round trips) and the
// validator's script loading and first batch.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "WidgetSandbox/hosting/EnginePool.h"
#include "WidgetSandbox/hosting/MainQueueGLib.h"
#include "WidgetSandbox/hosting/ValidatorPool.h"
#include "WidgetSandbox/hosting/WidgetHost.h"
#include "tests/hosting/RecordingRenderer.h"
#include "tests/hosting/ServiceEngine.h"

namespace {

using namespace bw;

const auto mainQueue = MainQueueGLib::install();

// The pools read the process's resources: the built bundles, as the service has them.
const bool bundleNamed = ::setenv(SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1) == 0;

std::shared_ptr<const SandboxResources> widgetResources() {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

// A page that is ready as soon as it is loaded.
class InstantPage final : public test::RecordingRenderer {
public:
    void load() override {
        test::RecordingRenderer::load();
        MainQueue::shared()->async([this] { post(R"({"type":"ready"})"); });
    }
    bool sawOps() const {
        for (const auto& message : sent())
            if (message.rfind(R"({"type":"ops")", 0) == 0) return true;
        return false;
    }
};

void HostToFirstOps(benchmark::State& state, bool pooled, bool remote) {
    std::optional<test::ServiceEngine> service;
    if (remote) service.emplace();
    auto resources = widgetResources();
    EnginePool::shared().setResources(resources);
    ValidatorPool::shared().setResources(resources);
    WidgetHost::Options options;
    options.pools = pooled;
    for (auto _ : state) {
        if (pooled) {
            state.PauseTiming();
            EnginePool::shared().prewarm(1);
            ValidatorPool::shared().prewarm(1);
            // Pooled objects boot and load on their own threads (the engine in the service when remote):
            // give them the time an application leaves between warm-up and the first widget.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            state.ResumeTiming();
        }
        auto renderer = std::make_shared<InstantPage>();
        auto host = WidgetHost::make("<div>hi</div>", "light", 320, options, resources,
                                     [renderer](auto, const std::string&, double) { return renderer; },
                                     WidgetExecutor::make());
        while (!renderer->sawOps()) g_main_context_iteration(nullptr, TRUE);
        state.PauseTiming();
        host->destroy();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        state.ResumeTiming();
    }
    EnginePool::shared().drain();
    ValidatorPool::shared().drain();
}

BENCHMARK_CAPTURE(HostToFirstOps, local_cold, false, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(HostToFirstOps, local_pooled, true, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(HostToFirstOps, remote_cold, false, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(HostToFirstOps, remote_pooled, true, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
