// Test support for web-view renderers: GTK on the virtual display, a main loop spun until a
// condition holds (with a generous bound so a broken build fails instead of hanging), offscreen
// windows that give views a size, and an echo page bundle.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"
#include "WidgetSandbox/hosting/renderer/ContentRuleList.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/ProcessSettings.h"

namespace bw::testing {

// The machine's own memory stalls (other builds and tests) must not drain the pools under test:
// their pressure watches get no source unless a test gives one.
inline const bool stallsIgnored = [] {
    ProcessSettings<MemoryPressureWatch::Settings>::install({{"", "", 0, false}});
    return true;
}();

inline bool startGtk() {
    static const bool ready = [] {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("NO_AT_BRIDGE", "1", 0);
        setenv("GTK_A11Y", "none", 0);
        // Compiled rule lists of the tests stay in the build tree.
        static std::string cache = std::string(g_get_current_dir()) + "/renderer-test-cache";
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Spins the main loop until `done()` answers true; false when it did not within the bound.
inline bool spinUntil(const std::function<bool()>& done, double boundSeconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(boundSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

// Lets the main loop run for a while of page time (for things that must NOT happen).
inline void spinFor(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
}

// A page that posts ready and hands every message straight back.
inline const std::string echoBundle =
    "window.__bwReceive = function (json) { webkit.messageHandlers.bw.postMessage(json); };\n"
    "document.addEventListener('DOMContentLoaded', function () {\n"
    "  webkit.messageHandlers.bw.postMessage('{\"type\":\"ready\"}');\n"
    "});\n";

// Records what a renderer reports.
struct Recorder {
    std::vector<std::string> messages;
    std::vector<std::pair<std::string, std::string>> diags;

    void attach(RendererWebView& renderer) {
        renderer.setOnMessage([this](const std::string& m) { messages.push_back(m); });
        renderer.setOnDiag([this](const std::string& c, const std::string& d) { diags.emplace_back(c, d); });
    }
    bool hasDiag(const std::string& code, const std::string& prefix = "") const {
        for (const auto& [c, d] : diags) {
            if (c == code && d.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

// An offscreen toplevel holding one view at widget size, so it lays out, paints and snapshots.
struct Parking {
    GtkWidget* window = gtk_offscreen_window_new();
    explicit Parking(GtkWidget* view, int width = 360, int height = 300) {
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_widget_set_size_request(view, width, height);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show_all(window);
    }
    // The view outlives its parking: destroying a window destroys the widgets still in it.
    ~Parking() {
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) gtk_container_remove(GTK_CONTAINER(window), child);
        gtk_widget_destroy(window);
    }
};

inline std::optional<std::string> evaluateNow(Renderer& renderer, const std::string& script) {
    bool done = false;
    std::optional<std::string> out;
    renderer.evaluate(script, [&](std::optional<std::string> r) {
        out = std::move(r);
        done = true;
    });
    spinUntil([&] { return done; });
    return out;
}

}  // namespace bw::testing
