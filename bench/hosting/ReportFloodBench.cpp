// One widget flooding its host with reports, in a web view on the main loop as a chat embeds it:
// console lines (5,000 of 2 KB, then refused styles per 0 ms timer), diagnostics (refused styles
// alone), bridge calls and statistics (a 0 ms timer and nothing else). Each reports the main loop's
// longest iteration, the time from the host's creation to the widget's first paint, and to the end
// of the flood (an uncaught error the widget throws last, which reaches the application whatever
// came before). The floods last 3 s, not the 8 s a widget could keep one up: the shape is the same.
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "bench/VirtualDisplay.h"

namespace bw {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The main thread's own CPU time: on a loaded machine an iteration's wall time also counts the
// time the thread waited for a CPU.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

// A 0 ms timer that runs `each` until the flood's time is up, then throws the end mark.
std::string flood(const std::string& before, const std::string& each) {
    return "<div id='box'>flood</div><script>const box = document.getElementById('box');" + before +
           "const start = Date.now(); let n = 0;"
           "function tick() { " + each + " if (Date.now() - start < 3000) setTimeout(tick, 0);"
           " else { box.textContent = 'done ' + n; throw new Error('flood done'); } }"
           "setTimeout(tick, 0);</script>";
}

const std::string longLines = "const line = 'x'.repeat(2048); for (let i = 0; i < 5000; i++) console.log(line);";
const std::string shortLines = "for (let i = 0; i < 5000; i++) console.log('x');";
const std::string refusals =
    "for (let i = 0; i < 200; i++) box.setAttribute('style', 'background: url(https://a.example/' + (n++) + ')');";
const std::string bridgeCalls = "for (let i = 0; i < 200; i++, n++) widget.ready();";

const struct Flood {
    const char* name;
    std::string html;
} floods[] = {
    {"console lines then refused styles", flood(longLines, refusals)},
    {"refused styles", flood("", refusals)},
    {"console lines then a 0 ms timer", flood(longLines, "n++;")},
    {"short console lines then a 0 ms timer", flood(shortLines, "n++;")},
    {"statistics: a 0 ms timer", flood("", "n++;")},
    {"bridge calls", flood("", bridgeCalls)},
};

struct Outcome {
    double longestMs = 0;     // the main loop's longest iteration, wall time
    double longestCpuMs = 0;  // the main thread's CPU time in its costliest iteration
    double firstPaintMs = -1;
    double endMs = -1;
    std::optional<std::string> dead;
};

// Runs the widget in a host until it throws its end mark, turning the main loop as an application does.
Outcome run(const Flood& f) {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    static auto environment = RendererEnvironment::make();
    Outcome out;
    const auto start = Clock::now();
    auto host = WidgetHost::make(
        f.html, "light", 360, WidgetHost::Options{}, resources,
        [](std::shared_ptr<const SandboxResources> r, const std::string& theme, double) {
            return RendererWebView::make(r->rendererBundle(), theme, environment);
        },
        WidgetExecutor::make());
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), host->view()->widget());
    gtk_widget_show_all(window);
    bool ended = false;
    host->onError = [&](const std::string& text) { ended |= text.rfind("Uncaught Error: flood done", 0) == 0; };
    while (!ended && msSince(start) < 120000) {
        const auto before = Clock::now();
        const double cpuBefore = threadCpuMs();
        const bool dispatched = g_main_context_iteration(nullptr, FALSE);
        const double wall = msSince(before), cpu = threadCpuMs() - cpuBefore;
        if (std::getenv("BW_FLOOD_TRACE") && wall > 30)
            std::fprintf(stderr, "%s: %.0f ms into the flood, an iteration of %.1f ms (%.1f ms CPU)\n", f.name,
                         msSince(start) - wall, wall, cpu);
        out.longestMs = std::max(out.longestMs, wall);
        out.longestCpuMs = std::max(out.longestCpuMs, cpu);
        if (!dispatched) g_usleep(200);
    }
    const auto d = host->diagnostics();
    out.endMs = ended ? msSince(start) : -1;
    out.firstPaintMs = d.renderedMs.value_or(-1);
    out.dead = d.dead;
    host->destroy();
    gtk_widget_destroy(window);
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    return out;
}

void BM_Flood(benchmark::State& state) {
    const Flood& f = floods[state.range(0)];
    state.SetLabel(f.name);
    Outcome out;
    for (auto _ : state) out = run(f);
    if (out.dead) state.SkipWithError(("died: " + *out.dead).c_str());
    state.counters["longest_iteration_ms"] = out.longestMs;
    state.counters["longest_iteration_cpu_ms"] = out.longestCpuMs;
    state.counters["first_paint_ms"] = out.firstPaintMs;
    state.counters["flood_end_ms"] = out.endMs;
}
BENCHMARK(BM_Flood)->DenseRange(0, int(std::size(floods)) - 1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
    if (!bw::bench::ensureDisplay(argc, argv, BW_WITH_DISPLAY)) return 1;
    bw::bench::useSoftwareWebViews();
    // The shared validator pool reads the process's resources: the built ones.
    setenv(bw::SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1);
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    bw::MainQueueGLib::install();
    {
        // The process's first web view, engine and validator start what every later one shares: not
        // part of any flood.
        const auto cold = bw::run({"warm-up", "<p>warm</p><script>setTimeout(() => { throw new Error('flood done'); }, 500)</script>"});
        std::printf("warm-up widget: painted %.0f ms after its host was made, its main loop's longest iteration %.0f ms\n",
                    cold.firstPaintMs, cold.longestMs);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
