// Real widgets in a chat column in a window, as the feed tests and benchmarks scroll through them:
// local engines, the trusted validator and web views lent by a renderer pool.
//
// Threads: the main thread, with GTK initialised and a display.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/app/BubbleColumn.h"
#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"
#include "WidgetSandbox/hosting/app/BubbleHosting.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "platform/ProcessSettings.h"

namespace bw::test {

// The machine's own memory stalls (other builds and tests) must not drain the pools under test:
// their pressure watches get no source unless a test gives one.
inline const bool stallsIgnored = [] {
    ProcessSettings<MemoryPressureWatch::Settings>::install({{"", "", 0, false}});
    return true;
}();

// A widget with a script, a listener and text that changes.
inline const char* const feedCounterWidget = R"(<span id="n">0</span><button id="b">+1</button>
<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)";

// A widget without script: a block of the given height.
inline std::string feedBlockWidget(int index, int height) {
    return "<div style=\"height:" + std::to_string(height) + "px;background:#9bd\">widget " + std::to_string(index) +
           "</div>";
}

// A renderer pool that keeps four web views ready, parked in an offscreen window while idle. It
// outlives every column whose hosts it serves; at its end it is drained. With background boots, as
// the example chat client runs, widgets boot on the preparer's queues in shells of the shared shell
// pool, whose web views come loaded from this pool.
class FeedRenderers {
public:
    explicit FeedRenderers(std::shared_ptr<const SandboxResources> resources, bool backgroundBoots = false)
        : resources_(std::move(resources)), pool_(environment_, resources_->rendererBundle()),
          backgroundBoots_(backgroundBoots) {
        gtk_container_add(GTK_CONTAINER(parking_), parked_);
        gtk_widget_show_all(parking_);
        pool_.setParkingView(parked_);
        pool_.setTargetSize(4);
        if (!backgroundBoots_) return;
        auto& shells = WidgetShellPool::shared();
        shells.setFactory(loadedRenderers(pool_, environment_));
        shells.prewarm(360);
        auto settings = *ProcessSettings<WidgetPreparer::Settings>::current();
        settings.shellSource = shellsFrom(shells);
        shellSource_.emplace(std::move(settings));
    }
    ~FeedRenderers() {
        if (backgroundBoots_) {
            shellSource_.reset();
            WidgetShellPool::shared().setFactory(nullptr);
            WidgetShellPool::shared().drain();
            // The shells' web views go back to the pool on the main queue.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        pool_.drain();
        gtk_widget_destroy(parking_);
    }
    FeedRenderers(const FeedRenderers&) = delete;
    FeedRenderers& operator=(const FeedRenderers&) = delete;

    RendererPool& pool() { return pool_; }
    bool backgroundBoots() const { return backgroundBoots_; }
    // Web views lent to shells that wait in the shell pool (none without background boots).
    std::int64_t idleShells() const { return backgroundBoots_ ? WidgetShellPool::shared().count() : 0; }
    // Hosts on the built bundles with renderers from the pool.
    BubbleHosting hosting() {
        BubbleHosting hosting;
        hosting.resources = resources_;
        hosting.rendererFactory = pooledRenderers(pool_, environment_);
        return hosting;
    }

private:
    std::shared_ptr<const SandboxResources> resources_;
    GtkWidget* parking_ = gtk_offscreen_window_new();
    GtkWidget* parked_ = gtk_fixed_new();
    std::shared_ptr<RendererEnvironment> environment_ = RendererEnvironment::shared();
    RendererPool pool_;
    const bool backgroundBoots_;
    // The preparer's settings with the shell pool as source, while background boots are on.
    std::optional<SettingsScope<WidgetPreparer::Settings>> shellSource_;
};

// A column 360 points wide of `count` widget bubbles in the light theme ("message i" above the
// widget `html(i)`), shown in a top-level window of the given size.
class FeedWindow {
public:
    FeedWindow(FeedRenderers& renderers, const std::shared_ptr<WidgetFeed>& feed, int count,
               const std::function<std::string(int)>& html, int width, int height)
        : column_(BubbleColumn::make(feed, 360)) {
        const auto hosting = renderers.hosting();
        WidgetBubble::HostOptions options;
        options.backgroundBoot = renderers.backgroundBoots();
        for (int i = 0; i < count; ++i) {
            column_->append("message " + std::to_string(i),
                            WidgetBubble::make(html(i), WidgetTheme::fromScheme("light"), 360, options, feed,
                                               hosting.hostFactory(),
                                               options.backgroundBoot ? hosting.backgroundBoot() : nullptr));
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_container_add(GTK_CONTAINER(window_), column_->widget());
        gtk_widget_show_all(window_);
    }
    ~FeedWindow() {
        closeColumn();
        gtk_widget_destroy(window_);
    }
    FeedWindow(const FeedWindow&) = delete;
    FeedWindow& operator=(const FeedWindow&) = delete;

    GtkWidget* window() const { return window_; }
    // Null once closed.
    BubbleColumn* column() const { return column_.get(); }
    // Takes the column out of the window and lets it go, and with it the bubbles and their hosts.
    void closeColumn() {
        if (!column_) return;
        gtk_container_remove(GTK_CONTAINER(window_), column_->widget());
        column_.reset();
    }

private:
    GtkWidget* window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::shared_ptr<BubbleColumn> column_;
};

}  // namespace bw::test
