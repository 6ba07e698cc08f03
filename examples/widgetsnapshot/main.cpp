// Runs each widget the way the client application does: its engine in the sandboxed Strandel
// service, its document ops through the trusted validator, its page in a web view (in an offscreen
// window) with no network. Writes a PNG of each widget and, with --click, clicks the first element
// that matches the selector and writes a second PNG once the widget has answered.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "WidgetSandbox/hosting/MainQueueGLib.h"
#include "WidgetSandbox/hosting/WidgetHost.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPage.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/ImagePng.h"
#include "remote/StrandelXPCChannel.h"

namespace {

namespace fs = std::filesystem;

constexpr double widgetWidth = 360;

bool spinUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

void spinFor(double seconds) { spinUntil([] { return false; }, seconds); }

std::string pageText(bw::WidgetHost& host) {
    std::optional<std::string> text;
    host.evaluateInRenderer("document.body ? document.body.innerText : ''", [&](std::string t) { text = std::move(t); });
    spinUntil([&] { return text.has_value(); }, 10);
    return text.value_or("");
}

bool writeSnapshot(bw::WidgetHost& host, const fs::path& path) {
    spinFor(0.3);  // a frame or two to paint what arrived last
    std::optional<bw::Image> image;
    bool done = false;
    host.snapshot([&](std::optional<bw::Image> i) {
        image = std::move(i);
        done = true;
    });
    if (!spinUntil([&] { return done; }, 10) || !image) {
        std::printf("  no snapshot\n");
        return false;
    }
    if (!bw::writePng(*image, path)) {
        std::printf("  cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("  %lldx%lld PNG: %s\n", static_cast<long long>(image->width), static_cast<long long>(image->height),
                path.c_str());
    return true;
}

std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

// One widget from its file to its PNGs; false when it did not get that far.
bool showWidget(const fs::path& file, const fs::path& output, const std::optional<std::string>& click) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::printf("%s: cannot read\n", file.c_str());
        return false;
    }
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", file.c_str());

    auto host = bw::WidgetHost::make(
        std::move(html), "light", widgetWidth, bw::WidgetHost::Options{}, bw::SandboxResources::shared(),
        [](std::shared_ptr<const bw::SandboxResources> resources, const std::string& theme, double) {
            return bw::RendererWebView::make(resources->rendererBundle(), theme, bw::RendererEnvironment::shared());
        },
        bw::WidgetExecutor::make());
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), host->view()->widget());
    gtk_widget_show_all(window);

    bool ok = spinUntil([&] { return host->diagnostics().dead || host->diagnostics().rendered; }, 30);
    if (auto dead = host->diagnostics().dead) {
        std::printf("  the widget stopped: %s\n", dead->c_str());
        ok = false;
    } else if (!ok) {
        std::printf("  the widget did not render within 30 s\n");
    }
    if (ok) {
        std::printf("  shows: %s\n", oneLine(pageText(*host)).c_str());
        ok = writeSnapshot(*host, output / (file.stem().string() + ".png"));
    }
    if (ok && click) {
        const std::string before = pageText(*host);
        const std::string script = "(function () { var e = document.querySelector(" +
                                   bw::renderer_page::jsStringLiteral(*click) +
                                   "); if (!e) return 'none'; e.click(); return 'clicked'; })()";
        std::string answer;
        host->evaluateInRenderer(script, [&](std::string a) { answer = std::move(a); });
        spinUntil([&] { return !answer.empty(); }, 10);
        if (answer == "clicked") {
            if (spinUntil([&] { return pageText(*host) != before; }, 10)) {
                std::printf("  after a click on %s: %s\n", click->c_str(), oneLine(pageText(*host)).c_str());
            } else {
                std::printf("  a click on %s changed nothing\n", click->c_str());
            }
            ok = writeSnapshot(*host, output / (file.stem().string() + "-clicked.png"));
        }
    }
    for (const auto& [code, diag] : host->diagnostics().diags) {
        std::printf("  diagnostic %s (%lld): %s\n", code.c_str(), static_cast<long long>(diag.count),
                    diag.details.empty() ? "" : oneLine(diag.details.back()).c_str());
    }
    host->destroy();
    spinFor(0.1);
    gtk_widget_destroy(window);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> click;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--click") {
        click = argv[2];
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: bw-widgetsnapshot [--click SELECTOR] OUTPUT-FOLDER WIDGET.html...\n");
        return 2;
    }
    // Software rendering: the virtual display has no GPU.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bw-widgetsnapshot: no display (run it under xvfb-run)\n");
        return 1;
    }
    bw::MainQueueGLib::install();

    // The application directory: <app>/Contents/MacOS/bw-widgetsnapshot.
    std::error_code ec;
    const fs::path app = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path();
    if (!bw::StrandelXPC::install(bw::StrandelXPC::embeddedServiceName(app))) {
        std::fprintf(stderr, "bw-widgetsnapshot: no Strandel service in %s\n", app.c_str());
        return 1;
    }

    const fs::path output = argv[first];
    fs::create_directories(output, ec);
    int failures = 0;
    for (int i = first + 1; i < argc; ++i) {
        if (!showWidget(argv[i], output, click)) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
