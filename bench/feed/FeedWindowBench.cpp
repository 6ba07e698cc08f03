// A chat of 200 real widgets (local engines, the trusted validator, pooled web views) in a window,
// scrolled from the top to the bottom by a script at about 1200 points per second, one step per
// frame of the window's frame clock, with the feed's default policy. Reports the frames in which
// the main thread was busy for more than 16 ms, the most live web views and live widgets at once,
// the most memory (PSS of the client and its web processes) and, for the widgets that came on
// screen, the time from entering the screen to painted (median, 90th percentile, never painted).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "WidgetSandbox/hosting/MainQueueGLib.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "bench/ProcessMemory.h"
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
    std::int64_t peakLent = 0;
    std::int64_t peakLive = 0;
    double peakMiB = 0;
    std::vector<std::optional<Clock::time_point>> entered;
    std::vector<bool> painted;
    std::vector<double> latencies;

    void frame() {
        ++frames;
        if (busy > 0.016) ++slowFrames;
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
        if (frames % 30 == 0) peakMiB = std::max(peakMiB, bench::totalPssMiB());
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
    gtk_widget_remove_tick_callback(window.window(), tick);

    std::int64_t neverPainted = 0;
    for (int i = 0; i < widgetCount; ++i) neverPainted += scroll.entered[i] && !scroll.painted[i];
    state.counters["frames"] = double(scroll.frames);
    state.counters["frames_busy_over_16ms"] = double(scroll.slowFrames);
    state.counters["scroll_s"] = scrollSeconds;
    state.counters["peak_live_web_views"] = double(scroll.peakLent);
    state.counters["peak_live_widgets"] = double(scroll.peakLive);
    state.counters["peak_PSS_MiB"] = scroll.peakMiB;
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

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
    if (!bw::bench::ensureDisplay(argc, argv, BW_WITH_DISPLAY)) return 1;
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    bw::MainQueueGLib::install();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
