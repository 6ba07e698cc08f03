// Host creation to the first validated ops batch at the renderer, with engine and validator made
// cold or taken from their pools (local engines; the validator passes batches through, so the
// figure is the host's own path plus the engine's boot).
#include <benchmark/benchmark.h>

#include <glib.h>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/hosting/EnginePool.h"
#include "WidgetSandbox/hosting/MainQueueGLib.h"
#include "WidgetSandbox/hosting/ValidatorPool.h"
#include "WidgetSandbox/hosting/WidgetHost.h"
#include "tests/hosting/PassValidator.h"
#include "tests/hosting/RecordingRenderer.h"

namespace {

using namespace bw;

const auto mainQueue = MainQueueGLib::install();

// Answers "loaded" with one small ops batch.
std::shared_ptr<const SandboxResources> widgetResources() {
    std::string stamp = BundleStamp::glue().line() + "\n";
    std::string bundle = stamp + R"JS((function (g) {
  const host = g.__host;
  g.__bwDispatch = function (kind, arg) {
    if (kind === "loaded") host("ops", '[{"op":"el","id":1,"tag":"div"},{"op":"text","id":2,"text":"hi"}]');
  };
})(globalThis);
)JS";
    return std::make_shared<const SandboxResources>(bundle, stamp, stamp, std::nullopt, std::nullopt);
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

void HostToFirstOps(benchmark::State& state, bool pooled) {
    auto resources = widgetResources();
    WidgetValidators::setMaker([](std::string_view, std::shared_ptr<const SandboxResources>,
                                  std::shared_ptr<JSThread> thread, WidgetValidator::Diagnostic onDiag) {
        return std::make_shared<test::PassValidator>(std::move(thread), std::move(onDiag));
    });
    EnginePool::shared().setResources(resources);
    ValidatorPool::shared().setResources(resources);
    WidgetHost::Options options;
    options.pools = pooled;
    for (auto _ : state) {
        if (pooled) {
            state.PauseTiming();
            EnginePool::shared().prewarm(1);
            ValidatorPool::shared().prewarm(1);
            state.ResumeTiming();
        }
        auto renderer = std::make_shared<InstantPage>();
        auto host = WidgetHost::make("<div></div>", "light", 320, options, resources,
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

BENCHMARK_CAPTURE(HostToFirstOps, cold, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(HostToFirstOps, pooled, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
