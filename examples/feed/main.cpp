// A chat window of widget messages: each message shows one of the given widget files in a bubble,
// in a column a person can scroll and click. The feed keeps only the widgets near the screen live
// (web views from the renderer pool); the others show their snapshots. The status line counts them.
// Widgets start from parts made ahead: web views, engines and validators from their pools, and each
// widget the feed creates boots in the background on a preparer queue, in a shell (a container with a
// web view inside) from the shell pool, and is adopted when it comes on screen.
//
// usage: bw-feed [--messages N] [--quit-after SECONDS] WIDGET.html...
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/app/BubbleColumn.h"
#include "WidgetSandbox/hosting/app/BubbleHosting.h"
#include "WidgetSandbox/hosting/app/WidgetLibraryConfiguration.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/WidgetWarmup.h"

namespace {

constexpr double widgetWidth = 360;

struct Widget {
    std::string name;
    std::string html;
};

int usage() {
    std::fputs("usage: bw-feed [--messages N] [--quit-after SECONDS] WIDGET.html...\n", stderr);
    return 2;
}

bool readNumber(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < low || value > high) return false;
    out = value;
    return true;
}

struct Status {
    GtkWidget* label;
    std::shared_ptr<bw::WidgetFeed> feed;
};

gboolean showStatus(gpointer data) {
    auto* status = static_cast<Status*>(data);
    const std::string text = "live widgets " + std::to_string(status->feed->liveCount()) + " of " +
                             std::to_string(status->feed->policy.liveBudget) + " · web views lent " +
                             std::to_string(bw::PooledRenderer::lent()) + " · background boots " +
                             std::to_string(bw::WidgetPreparer::started()) + " · snapshots " +
                             std::to_string(status->feed->snapshotBytes() / 1024) + " KiB";
    gtk_label_set_text(GTK_LABEL(status->label), text.c_str());
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    long messages = 40;
    long quitAfter = 0;
    std::vector<Widget> widgets;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--messages" && i + 1 < argc) {
            if (!readNumber(argv[++i], 1, 10000, messages)) return usage();
        } else if (arg == "--quit-after" && i + 1 < argc) {
            if (!readNumber(argv[++i], 1, 86400, quitAfter)) return usage();
        } else if (!arg.empty() && arg[0] != '-') {
            std::ifstream in(arg, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "bw-feed: cannot read %s\n", arg.c_str());
                return 1;
            }
            widgets.push_back({std::filesystem::path(arg).stem().string(),
                               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
        } else {
            return usage();
        }
    }
    if (widgets.empty()) return usage();
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("bw-feed: no display\n", stderr);
        return 1;
    }
    bw::MainQueueGLib::install();
    auto resources = bw::SandboxResources::shared();
    if (resources->refusal()) {
        std::fprintf(stderr, "bw-feed: %s\n", resources->refusal()->c_str());
        return 1;
    }

    // Pooled web views wait, loaded, in a window of their own off screen.
    GtkWidget* parking = gtk_offscreen_window_new();
    GtkWidget* parked = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(parking), parked);
    gtk_widget_show_all(parking);
    // Parts made ahead, before the first message: web views (loaded), engines (booted) and validators.
    bw::WidgetWarmup::prewarm(2, 2, 2, widgetWidth, parked);
    auto environment = bw::RendererEnvironment::shared();
    auto& pool = bw::RendererPool::shared();

    auto feed = bw::WidgetFeed::make();
    feed->watchMemoryPressure();
    bw::BubbleHosting hosting;
    hosting.resources = resources;
    hosting.rendererFactory = bw::pooledRenderers(pool, environment);
    hosting.options.pools = true;

    // Shells for background boots: their web views, loaded while they wait, come from the renderer
    // pool too and go back to it when their widgets end.
    auto& shells = bw::WidgetShellPool::shared();
    shells.setFactory(bw::loadedRenderers(pool, environment));
    shells.prewarm(widgetWidth);
    // The library's configuration, set up once: background boots take their shells from that pool.
    auto configuration = bw::WidgetLibraryConfiguration::current();
    configuration.preparer.shellSource = bw::shellsFrom(shells);
    bw::WidgetLibraryConfiguration::install(std::move(configuration));
    bw::WidgetBubble::HostOptions bubbleOptions;
    bubbleOptions.backgroundBoot = true;

    auto column = bw::BubbleColumn::make(feed, widgetWidth);
    const char* senders[] = {"Ada", "Grace", "Linus", "Margaret"};
    for (long i = 0; i < messages; ++i) {
        const auto& widget = widgets[static_cast<std::size_t>(i) % widgets.size()];
        auto bubble = bw::WidgetBubble::make(widget.html, bw::WidgetTheme::fromScheme("light"), widgetWidth,
                                             bubbleOptions, feed, hosting.hostFactory(), hosting.backgroundBoot());
        column->append(std::string(senders[i % 4]) + " sent " + widget.name, bubble);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Strandel chat");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 720);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), column->widget(), TRUE, TRUE, 0);
    Status status{gtk_label_new(""), feed};
    // Wrapped, so a longer count never widens the window under the reader.
    gtk_label_set_line_wrap(GTK_LABEL(status.label), TRUE);
    gtk_box_pack_start(GTK_BOX(box), status.label, FALSE, FALSE, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_timeout_add(500, showStatus, &status);
    if (quitAfter > 0)
        g_timeout_add_seconds(static_cast<unsigned>(quitAfter), [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    gtk_widget_show_all(window);
    gtk_main();

    std::printf("bw-feed: %ld messages, %lld live at the end, snapshot bytes %lld\n", messages,
                static_cast<long long>(feed->liveCount()), static_cast<long long>(feed->snapshotBytes()));
    std::printf("bw-feed: %s, shells %lld made, %lld taken\n", bw::WidgetWarmup::status().c_str(),
                static_cast<long long>(shells.made()), static_cast<long long>(shells.taken()));
    column.reset();
    shells.setFactory(nullptr);
    pool.drain();
    return 0;
}
