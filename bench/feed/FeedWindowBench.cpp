// A chat of 200 real widgets (local engines, the trusted validator, pooled web views) in a window,
// scrolled from the top to the bottom by a script at about 1200 points per second, one step per
// frame of the window's frame clock, with the feed's default policy. Reports the frames in which
// the main thread was busy for more than 16 ms and more than 50 ms, the busiest frame, the most live
// web views and live widgets at once, the most memory (PSS of the client and its web processes,
// sampled on a thread of its own: reading it takes tens of milliseconds) and, for the widgets that
// came on screen, the time from entering the screen to painted (median, 90th percentile, never
// painted).
//
// Then widgets arriving one at a time at the bottom of an open chat, each in view at once: the time
// from a message's arrival to its widget's first content, for the first widget and for the next
// ones, cold (a new web view, engine and validator for each, in a web context of its own) and pooled
// (parts warmed ahead as the example chat client does: web views, engines and validators from their
// pools, and background boots on the preparer's queues in shells from the shell pool).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "WidgetSandbox/hosting/renderer/WidgetWarmup.h"
#include "bench/ProcessMemory.h"
#include "platform/ProcessSettings.h"
#include "bench/VirtualDisplay.h"
#include "tests/bubble/FeedWindow.h"
#include "tests/hosting/MainLoop.h"

namespace bw {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int widgetCount = 200;
constexpr double pointsPerFrame = 20;

std::string widgetHtml(int index) {
    if (index % 4 == 0) return test::feedCounterWidget;
    return test::feedBlockWidget(index, 60 + (index % 4) * 40);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

struct Scroll {
    BubbleColumn* column = nullptr;
    std::shared_ptr<WidgetFeed> feed;
    double y = 0;
    bool done = false;
    // Main-thread time spent dispatching since the last frame, and the frames over 16 ms.
    double busy = 0;
    std::int64_t frames = 0;
    std::int64_t slowFrames = 0;
    std::int64_t verySlowFrames = 0;
    double busiest = 0;
    std::int64_t peakLent = 0;
    std::int64_t peakLive = 0;
    std::vector<std::optional<Clock::time_point>> entered;
    std::vector<bool> painted;
    std::vector<double> latencies;

    void frame() {
        ++frames;
        if (busy > 0.016) ++slowFrames;
        if (busy > 0.050) ++verySlowFrames;
        busiest = std::max(busiest, busy);
        busy = 0;
        const auto now = Clock::now();
        const auto view = column->viewport();
        for (std::size_t i = 0; i < column->size(); ++i) {
            const auto seat = column->seatRect(i);
            const bool onScreen = seat.maxY() > view.minY() && seat.minY() < view.maxY();
            if (onScreen && !entered[i]) entered[i] = now;
            if (entered[i] && !painted[i] && column->shows(i) == BubbleColumn::Shows::live &&
                column->bubble(i)->hostHasContent()) {
                painted[i] = true;
                latencies.push_back(seconds(now - *entered[i]) * 1000);
            }
        }
        peakLent = std::max(peakLent, PooledRenderer::lent());
        peakLive = std::max(peakLive, feed->liveCount());
        const double bottom = column->contentHeight() - view.height;
        if (y >= bottom) {
            done = true;
            return;
        }
        y = std::min(bottom, y + pointsPerFrame);
        column->scrollTo(y);
    }
};

// One scroll from the top to the bottom of a new window of widgets, its figures in `state`.
void scrollThroughAWindow(benchmark::State& state, test::FeedRenderers& renderers) {
    auto feed = WidgetFeed::make();
    test::FeedWindow window(renderers, feed, widgetCount, widgetHtml, 400, 700);
    Scroll scroll;
    scroll.feed = feed;
    scroll.column = window.column();
    scroll.entered.assign(widgetCount, std::nullopt);
    scroll.painted.assign(widgetCount, false);
    // Until the first screen is live, then one scroll step per frame.
    const auto start = Clock::now();
    while (seconds(Clock::now() - start) < 60) {
        bool firstScreen = scroll.column->viewport().height > 0;
        for (std::size_t i = 0; firstScreen && i < 3; ++i)
            firstScreen = scroll.column->bubble(i)->hostHasContent();
        if (firstScreen) break;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    bench::PeakMemorySampler memory;
    const guint tick = gtk_widget_add_tick_callback(
        window.window(), [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            static_cast<Scroll*>(data)->frame();
            return G_SOURCE_CONTINUE;
        }, &scroll, nullptr);
    const auto scrollStart = Clock::now();
    while (!scroll.done && seconds(Clock::now() - scrollStart) < 600) {
        const auto before = Clock::now();
        if (g_main_context_iteration(nullptr, FALSE)) {
            scroll.busy += seconds(Clock::now() - before);
        } else {
            g_usleep(500);
        }
    }
    const double scrollSeconds = seconds(Clock::now() - scrollStart);
    memory.stop();
    gtk_widget_remove_tick_callback(window.window(), tick);

    std::int64_t neverPainted = 0;
    for (int i = 0; i < widgetCount; ++i) neverPainted += scroll.entered[i] && !scroll.painted[i];
    state.counters["frames"] = double(scroll.frames);
    state.counters["frames_busy_over_16ms"] = double(scroll.slowFrames);
    state.counters["frames_busy_over_50ms"] = double(scroll.verySlowFrames);
    state.counters["busiest_frame_ms"] = scroll.busiest * 1000;
    state.counters["scroll_s"] = scrollSeconds;
    state.counters["peak_live_web_views"] = double(scroll.peakLent);
    state.counters["peak_live_widgets"] = double(scroll.peakLive);
    state.counters["peak_PSS_MiB"] = memory.peakMiB();
    state.counters["on_screen_to_painted_ms_p50"] = percentile(scroll.latencies, 0.5);
    state.counters["on_screen_to_painted_ms_p90"] = percentile(scroll.latencies, 0.9);
    state.counters["never_painted"] = double(neverPainted);
}

void BM_ScrollThroughWidgets(benchmark::State& state) {
    test::FeedRenderers renderers(
        std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR)));
    for (auto _ : state) {
        scrollThroughAWindow(state, renderers);
        // The window and its widgets are gone; what their ends left to do runs before the next.
        test::runMainPending();
    }
}
BENCHMARK(BM_ScrollThroughWidgets)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

constexpr int arrivals = 6;
constexpr double widgetWidth = 360;

// Spins the main loop until `done` holds or `seconds` have passed.
bool spinUntil(const std::function<bool()>& done, double seconds) {
    const auto start = Clock::now();
    while (!done()) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > seconds) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    }
    return true;
}

// Milliseconds from each message's arrival to its widget's first content; empty when one never came.
std::vector<double> arriveOneByOne(const BubbleHosting& hosting, bool backgroundBoots) {
    auto feed = WidgetFeed::make();
    auto column = BubbleColumn::make(feed, widgetWidth);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 700);
    gtk_container_add(GTK_CONTAINER(window), column->widget());
    gtk_widget_show_all(window);
    spinUntil([&] { return column->viewport().height > 0; }, 10);
    WidgetBubble::HostOptions options;
    options.backgroundBoot = backgroundBoots;
    std::vector<double> times;
    for (int i = 0; i < arrivals; ++i) {
        auto bubble = WidgetBubble::make(test::feedCounterWidget, WidgetTheme::fromScheme("light"), widgetWidth,
                                         options, feed, hosting.hostFactory(),
                                         backgroundBoots ? hosting.backgroundBoot() : nullptr);
        const auto arrived = Clock::now();
        column->append("message " + std::to_string(i), bubble);
        column->scrollTo(column->contentHeight());
        if (!spinUntil([&] { return bubble->hostHasContent(); }, 60)) {
            times.clear();
            break;
        }
        times.push_back(seconds(Clock::now() - arrived) * 1000);
    }
    gtk_container_remove(GTK_CONTAINER(window), column->widget());
    column.reset();
    gtk_widget_destroy(window);
    test::runMainPending();
    return times;
}

void reportArrivals(benchmark::State& state, const std::vector<double>& times) {
    if (times.empty()) {
        state.SkipWithError("a widget never showed content");
        return;
    }
    const std::vector<double> next(times.begin() + 1, times.end());
    state.counters["first_widget_ms"] = times.front();
    state.counters["next_widgets_ms_p50"] = percentile(next, 0.5);
    state.counters["next_widgets_ms_max"] = *std::max_element(next.begin(), next.end());
    std::string label;
    for (double t : times) label += (label.empty() ? "ms to first content:" : "") + (" " + std::to_string(int(t)));
    state.SetLabel(label);
}

// Parts warmed ahead the way the example chat client does, and let settle.
void warmPools(GtkWidget* parked, BubbleHosting& hosting,
               std::optional<SettingsScope<WidgetPreparer::Settings>>& shellSource) {
    WidgetWarmup::prewarm(2, 2, 2, widgetWidth, parked);
    hosting.rendererFactory = pooledRenderers(RendererPool::shared(), RendererEnvironment::shared());
    hosting.options.pools = true;
    auto& shells = WidgetShellPool::shared();
    shells.setFactory(loadedRenderers(RendererPool::shared(), RendererEnvironment::shared()));
    shells.prewarm(widgetWidth);
    auto settings = *ProcessSettings<WidgetPreparer::Settings>::current();
    settings.shellSource = shellsFrom(shells);
    shellSource.emplace(std::move(settings));
    spinUntil([&] {
        return RendererPool::shared().count() >= 2 && shells.count() >= shells.targetSize() &&
               EnginePool::shared().count() >= 2 && ValidatorPool::shared().count() >= 2;
    }, 60);
    // The pooled pages load and the engines boot on their own from here.
    spinUntil([] { return false; }, 3);
}

void BM_TimeToFirstContent(benchmark::State& state, bool pooled) {
    GtkWidget* parking = gtk_offscreen_window_new();
    GtkWidget* parked = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(parking), parked);
    gtk_widget_show_all(parking);
    BubbleHosting hosting;
    std::optional<SettingsScope<WidgetPreparer::Settings>> shellSource;
    if (pooled) warmPools(parked, hosting, shellSource);
    for (auto _ : state) {
        if (!pooled) {
            // A web context of its own: its web processes start with the first widget.
            hosting.rendererFactory = [environment = RendererEnvironment::make()](
                                          std::shared_ptr<const SandboxResources> resources, const std::string& theme,
                                          double) -> std::shared_ptr<Renderer> {
                return RendererWebView::make(resources->rendererBundle(), theme, environment);
            };
        }
        reportArrivals(state, arriveOneByOne(hosting, pooled));
    }
    if (pooled) {
        shellSource.reset();
        WidgetShellPool::shared().setFactory(nullptr);
        RendererPool::shared().drain();
        EnginePool::shared().setTargetSize(0);
        EnginePool::shared().drain();
    }
    test::runMainPending();
    // The views still parked belong to their renderers: out of the window before it goes.
    gtk_container_foreach(
        GTK_CONTAINER(parked), [](GtkWidget* view, gpointer box) { gtk_container_remove(GTK_CONTAINER(box), view); },
        parked);
    gtk_widget_destroy(parking);
}
BENCHMARK_CAPTURE(BM_TimeToFirstContent, cold, false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_TimeToFirstContent, pooled, true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
    if (!bw::bench::ensureDisplay(argc, argv, BW_WITH_DISPLAY)) return 1;
    // The shared pools and hosts read the process's resources: the built ones.
    ::setenv(bw::SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1);
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    bw::MainQueueGLib::install();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
