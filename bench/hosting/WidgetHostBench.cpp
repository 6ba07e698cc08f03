// Host creation to the first validated ops batch at the renderer, with engine and validator made
// cold or taken from their pools, the engine local or in the sandboxed service. Both run the built
// sandbox bundle and validate through the process's default validator (the trusted one), so the
// figure is the host's own path, the engine's boot (and, remote, the service round trips) and the
// validator's script loading and first batch.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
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

// Widgets whose styles are hard on the validator, through the whole host with the trusted
// validator: the time to the first ops at the page, and meanwhile the longest the main loop went
// without a turn ("main_stall_ms", which counts time other processes held the CPU) and the longest
// turn's own CPU time ("main_turn_cpu_ms").
std::string hardStyles(int kind) {
    std::string html;
    switch (kind) {
        case 0:  // unterminated, deeply nested braces
            html = "<style>";
            for (int i = 0; i < 20000; ++i) html += "div{";
            html += "</style><div>hi</div>";
            break;
        case 1:  // a large sheet
            html = "<style>";
            for (int i = 0; i < 20000; ++i)
                html += ".c" + std::to_string(i) + "{color:#123456;margin:1px 2px;padding:3px;border:1px solid red}\n";
            html += "</style><div>hi</div>";
            break;
        default:  // style attributes on many elements
            for (int i = 0; i < 5000; ++i)
                html += "<div style=\"color:red;background:linear-gradient(red,blue);margin:1px;padding:2px\">" +
                        std::to_string(i) + "</div>";
            break;
    }
    return html;
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

void HostHardStylesToOps(benchmark::State& state) {
    auto resources = widgetResources();
    const std::string html = hardStyles(int(state.range(0)));
    double worstStall = 0;
    double worstTurnCpu = 0;
    for (auto _ : state) {
        auto renderer = std::make_shared<InstantPage>();
        auto host = WidgetHost::make(html, "light", 320, WidgetHost::Options(), resources,
                                     [renderer](auto, const std::string&, double) { return renderer; },
                                     WidgetExecutor::make());
        auto last = std::chrono::steady_clock::now();
        double lastCpu = threadCpuMs();
        while (!renderer->sawOps() && !host->diagnostics().dead) {
            g_main_context_iteration(nullptr, FALSE);
            auto now = std::chrono::steady_clock::now();
            double cpu = threadCpuMs();
            worstStall = std::max(worstStall, std::chrono::duration<double, std::milli>(now - last).count());
            worstTurnCpu = std::max(worstTurnCpu, cpu - lastCpu);
            last = now;
            lastCpu = cpu;
        }
        state.PauseTiming();
        host->destroy();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        state.ResumeTiming();
    }
    state.counters["main_stall_ms"] = worstStall;
    // The main thread's own work in its longest turn, without the time other processes took the CPU.
    state.counters["main_turn_cpu_ms"] = worstTurnCpu;
}

BENCHMARK(HostHardStylesToOps)->ArgName("deep_braces_large_sheet_attributes")->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_CAPTURE(HostToFirstOps, local_cold, false, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(HostToFirstOps, local_pooled, true, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(HostToFirstOps, remote_cold, false, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(HostToFirstOps, remote_pooled, true, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
