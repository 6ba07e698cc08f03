// Web-view renderer costs with the real renderer bundle: the first widget of the process (engine,
// validator and web view) from process start to painted, a new view to its painted first batch,
// a pooled (already loaded) view from take to painted, reuse of a parked view (reset to ready), and
// the proportional memory (PSS) each live view adds to the client and its web processes.
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "bench/ProcessMemory.h"
#include "bench/VirtualDisplay.h"

namespace bw {
namespace {

// Reads the whole script into memory. If the file can't be opened the result is an empty string,
// with no error raised here.
std::string bundle() {
    std::ifstream in(std::string(BW_WIDGET_BUNDLE_DIR) + "/WidgetJS/renderer-bundle.js");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the main loop until the condition holds, or for 60 seconds at most. It doesn't tell the
// caller which happened, so in a timed loop a view that never answers shows up as a sample of
// about 60,000 ms, not as an error.
void spinUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) {
        // FALSE keeps the call from blocking, so the deadline is still checked when no event
        // comes; the short sleep keeps an idle wait from taking a whole CPU.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
}

// Waits by turning the main loop rather than sleeping, so that page loads and other queued work go
// on meanwhile.
void spinFor(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
}

const char* counterWidget = R"w(<span id="n">0</span><button id="b">+1</button>
<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)w";

// The ids tie the steps together: text 6 goes into div 5, then div 5 into the adopted body 4. Each
// node is made before an insertion names it.
const char* batch =
    R"({"type":"ops","ops":[{"op":"el","id":4,"tag":"body","adopt":"body","attrs":[]},)"
    R"({"op":"el","id":5,"tag":"div","attrs":[["style","height:40px;background:#0a0"]]},)"
    R"({"op":"text","id":6,"data":"0"},{"op":"ins","parent":5,"id":6,"before":null},)"
    R"({"op":"ins","parent":4,"id":5,"before":null}]})";

// Sends the first batch once ready and waits for the painted size report.
void paint(RendererWebView& renderer) {
    bool painted = false;
    // The handler goes in before the readiness check below, so a view that is still loading gets
    // its batch when its ready message arrives. That message is compared as a whole string: an
    // added field or space would stop the match.
    renderer.setOnMessage([&](const std::string& m) {
        if (m == "{\"type\":\"ready\"}") renderer.send(batch);
        if (m.find("\"painted\":true") != std::string::npos) painted = true;
    });
    // A pooled or reset view may have announced itself before this handler was there, so it is
    // asked directly.
    if (renderer.isReady()) renderer.send(batch);
    spinUntil([&] { return painted; });
    // The handler refers to a local of this call, so it must be gone before the return, also after
    // a time-out.
    renderer.setOnMessage(nullptr);
}

struct Window {
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* fixed = gtk_fixed_new();
    Window() {
        gtk_container_add(GTK_CONTAINER(window), fixed);
        gtk_widget_show_all(window);
    }
    ~Window() { gtk_widget_destroy(window); }
    // The view must have no parent when it gets here: GTK won't put a widget into a second
    // container. Views parked together overlap at the same corner.
    void park(RendererWebView& renderer) {
        gtk_widget_set_size_request(renderer.view(), 360, 300);
        gtk_fixed_put(GTK_FIXED(fixed), renderer.view(), 0, 0);
        gtk_widget_show(renderer.view());
    }
};

// The environment outlives the iterations, so whatever it starts only once falls on the first.
// Reading the bundle and destroying the view are timed too.
void BM_NewViewToPainted(benchmark::State& state) {
    auto environment = RendererEnvironment::make();
    Window window;
    for (auto _ : state) {
        auto renderer = RendererWebView::make(bundle(), "light", environment);
        window.park(*renderer);
        renderer->load();
        paint(*renderer);
        renderer->destroy();
    }
}
BENCHMARK(BM_NewViewToPainted)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PooledViewTakeToPainted(benchmark::State& state) {
    Window window;
    RendererPool pool(RendererEnvironment::make(), bundle());
    // With refills refused, each round's view comes from its own prewarm call, and no replacement
    // is loaded in the timed part.
    pool.canRefill = [] { return false; };
    pool.setParkingView(window.fixed);
    for (auto _ : state) {
        // Warming up and destroying are left out of the timing; what remains is take, park and
        // paint.
        state.PauseTiming();
        pool.prewarm(1);
        spinFor(1.5);  // the pooled page loads meanwhile, as it would in the background
        state.ResumeTiming();
        auto renderer = pool.take();
        window.park(*renderer);
        paint(*renderer);
        state.PauseTiming();
        renderer->destroy();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PooledViewTakeToPainted)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ParkedViewReuse(benchmark::State& state) {
    auto environment = RendererEnvironment::make();
    Window window;
    auto renderer = RendererWebView::make(bundle(), "light", environment);
    window.park(*renderer);
    renderer->load();
    // An untimed first paint, so that the first reset already has a used page to clear.
    paint(*renderer);
    for (auto _ : state) {
        bool done = false;
        // The timed span runs from this call to the next painted batch. The flag passed to the
        // callback is ignored: completion alone ends the wait.
        renderer->resetForReuse([&](bool) { done = true; });
        spinUntil([&] { return done; });
        window.park(*renderer);
        paint(*renderer);
    }
    renderer->destroy();
}
BENCHMARK(BM_ParkedViewReuse)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

using bench::totalPssMiB;

void BM_MemoryPerLiveView(benchmark::State& state) {
    auto environment = RendererEnvironment::make();
    Window window;
    constexpr int views = 4;
    for (auto _ : state) {
        std::vector<std::shared_ptr<RendererWebView>> live;
        live.push_back(RendererWebView::make(bundle(), "light", environment));
        window.park(*live.back());
        live.back()->load();
        paint(*live.back());
        // The baseline is taken with one view already painted, so the cost of starting the web
        // processes isn't charged to the views that follow. From 300 MiB here to 500 MiB after
        // four more views gives (500 - 300) / 4 = 50 MiB per view.
        const double base = totalPssMiB();
        for (int i = 1; i <= views; ++i) {
            live.push_back(RendererWebView::make(bundle(), "light", environment));
            window.park(*live.back());
            live.back()->load();
            paint(*live.back());
        }
        state.counters["PSS_MiB_per_view"] = (totalPssMiB() - base) / views;
        for (auto& r : live) r->destroy();
    }
}
BENCHMARK(BM_MemoryPerLiveView)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double sinceProcessStartMs() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself hold spaces or parentheses, so
    // counting starts after the last one, at field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    // Skips fields 3 to 21; the next, field 22, is the start time in clock ticks since boot.
    for (int i = 3; i < 22; ++i) rest >> field;
    double startTicks = 0;
    rest >> startTicks;
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    uptime >> up;
    // Both times count from boot. With an uptime of 5000.50 s and 499900 ticks at 100 per second,
    // the process is 5000.50 - 4999.00 = 1.5 s old, giving 1500 ms.
    return (up - startTicks / double(sysconf(_SC_CLK_TCK))) * 1000;
}

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
    if (!bw::bench::ensureDisplay(argc, argv, BW_WITH_DISPLAY)) return 1;
    bw::bench::useSoftwareWebViews();
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    bw::MainQueueGLib::install();
    {
        // Cold: from process start to the first widget painted: the counter on a local engine over
        // the built bundle, the trusted validator and a web view in a new environment.
        auto resources = std::make_shared<const bw::SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
        auto environment = bw::RendererEnvironment::make();
        auto host = bw::WidgetHost::make(
            bw::counterWidget, "light", 360, bw::WidgetHost::Options{}, resources,
            [environment](std::shared_ptr<const bw::SandboxResources> r, const std::string& theme, double) {
                return bw::RendererWebView::make(r->rendererBundle(), theme, environment);
            },
            bw::WidgetExecutor::make());
        bw::Window window;
        gtk_fixed_put(GTK_FIXED(window.fixed), host->view()->widget(), 0, 0);
        gtk_widget_show_all(window.window);
        // A widget that dies ends the wait at once instead of using up the 60 seconds.
        bw::spinUntil([&] { return host->diagnostics().rendered || host->diagnostics().dead; });
        if (host->diagnostics().rendered) {
            std::printf("cold first widget: %.0f ms from process start to painted (local engine, trusted validator, web view)\n",
                        bw::sinceProcessStartMs());
        } else {
            std::printf("cold first widget: not painted (%s)\n", host->diagnostics().dead.value_or("time-out").c_str());
        }
        host->destroy();
        // Lets work queued by the teardown run before the benchmarks start.
        bw::spinFor(0.2);
    }
    // The cold widget comes before this because the benchmarks would warm up the process and add
    // to its age. It therefore runs whatever benchmark filter is given.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
