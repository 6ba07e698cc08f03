// Runs each widget the way the client application does: its engine in the sandboxed Strandel
// service, its document ops through the trusted validator, its page in a web view with no network.
// Writes a PNG of each widget over the chat's colour for its theme, taps what --tap names as a
// person's tap on the view would, and prints what the author needs to see: diagnostics, console
// lines, what reached the application, the death reason. Exits with 1 when a widget died, never rendered,
// threw an uncaught exception or reported a diagnostic other than a note (how its budgets held it back,
// which a widget that renders correctly may hear).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/host/WidgetReportBoard.h"
#include "WidgetSandbox/hosting/app/BubbleColumn.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPage.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/DisplayEscape.h"
#include "platform/ImagePng.h"
#include "remote/StrandelXPCChannel.h"

namespace {

namespace fs = std::filesystem;

struct Settings {
    double width = 360;
    std::string theme = "light";
    unsigned background = 0xffffff;  // 0xRRGGBB the chat shows behind the page for the theme
    std::string locale = "en-US";
    std::optional<std::string> timeZone;
    bw::SandboxPolicy policy = bw::SandboxPolicy::strict;
    std::set<std::string> features;
    std::vector<std::string> taps;
    bool ops = false;
    fs::path output;
    std::vector<fs::path> files;
};

// Diagnostics that only time what happened; printed as timings, never a failure.
bool isTiming(const std::string& code) { return code == "boot" || code == "engine"; }
// Reports of how the widget was paced, not of anything refused or broken.
bool isNote(const std::string& code) { return code == "cpu-throttled"; }

// Runs the main loop until `done` holds: what it waits for arrives through the loop, so the loop
// blocks between events (no polling), and a timer of the loop's own ends the wait at the deadline.
bool spinUntil(const std::function<bool()>& done, double seconds) {
    auto expired = std::make_shared<bool>(false);
    auto* held = new std::shared_ptr<bool>(expired);
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max(0.0, seconds) * 1000),
        [](gpointer data) {
            **static_cast<std::shared_ptr<bool>*>(data) = true;
            return gboolean(G_SOURCE_REMOVE);
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
    bool reached = done();
    while (!reached && !*expired) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    if (!*expired) g_source_remove(timer);
    return reached;
}

void spinFor(double seconds) { spinUntil([] { return false; }, seconds); }

// The widget's text as the author's terminal should show it: escaped as diagnostic details are
// (no line, escape sequence or bidirectional control of the widget's reaches the terminal), and cut
// at a character's start.
std::string oneLine(const std::string& text, size_t max = 200) {
    std::string shown = bw::escapedForDisplay(text);
    if (shown.size() <= max) return shown;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
    return shown.substr(0, cut) + "...";
}

// The web view as the host sees it, printing each batch the page receives.
class PrintingRenderer final : public bw::Renderer {
public:
    PrintingRenderer(std::shared_ptr<bw::RendererWebView> inner, bool printOps)
        : inner_(std::move(inner)), printOps_(printOps) {}
    GtkWidget* view() override { return inner_->view(); }
    WebKitWebView* webView() const { return inner_->webView(); }
    MessageHandler onMessage() const override { return inner_->onMessage(); }
    void setOnMessage(MessageHandler handler) override { inner_->setOnMessage(std::move(handler)); }
    DiagHandler onDiag() const override { return inner_->onDiag(); }
    void setOnDiag(DiagHandler handler) override { inner_->setOnDiag(std::move(handler)); }
    void load() override { inner_->load(); }
    void send(const std::string& json) override {
        if (printOps_ && json.rfind(R"({"type":"ops")", 0) == 0) std::printf("  ops %s\n", json.c_str());
        inner_->send(json);
    }
    void setTheme(const std::string& colorScheme) override { inner_->setTheme(colorScheme); }
    void evaluate(const std::string& script, EvaluateCompletion completion) override {
        inner_->evaluate(script, std::move(completion));
    }
    void snapshot(SnapshotCompletion completion) override { inner_->snapshot(std::move(completion)); }
    void destroy() override { inner_->destroy(); }

private:
    std::shared_ptr<bw::RendererWebView> inner_;
    bool printOps_;
};

std::string pageText(bw::WidgetHost& host) {
    std::optional<std::string> text;
    host.evaluateInRenderer("document.body ? document.body.innerText : ''", [&](std::string t) { text = std::move(t); });
    spinUntil([&] { return text.has_value(); }, 10);
    return text.value_or("");
}

// The page is transparent: in a chat the column's colour for the theme shows through it. The
// picture is laid over that colour, or a dark theme's light text lands on a viewer's white.
void layOver(bw::Image& image, unsigned rgb) {
    const std::uint8_t back[3] = {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)};
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const unsigned cover = 255u - image.pixels[i + 3];  // premultiplied: colour + back * (1 - alpha)
        for (int c = 0; c < 3; ++c) image.pixels[i + c] = std::uint8_t(image.pixels[i + c] + (back[c] * cover + 127) / 255);
        image.pixels[i + 3] = 255;
    }
}

std::optional<bw::Image> takeSnapshot(bw::WidgetHost& host, GtkWidget* window, unsigned background) {
    spinFor(0.3);  // a frame or two to paint what arrived last
    // The view takes the height the widget reports, as a chat's bubble does.
    const double height = std::max(bw::WidgetHost::minHeight, host.diagnostics().height);
    gtk_widget_set_size_request(host.view()->widget(), gtk_widget_get_allocated_width(window), int(std::ceil(height)));
    gtk_window_resize(GTK_WINDOW(window), gtk_widget_get_allocated_width(window), 1);
    spinFor(0.2);
    std::optional<bw::Image> image;
    bool done = false;
    host.snapshot([&](std::optional<bw::Image> i) {
        image = std::move(i);
        done = true;
    });
    if (!spinUntil([&] { return done; }, 10)) return std::nullopt;
    if (image) layOver(*image, background);
    return image;
}

bool writeSnapshot(const std::optional<bw::Image>& image, const fs::path& path) {
    if (!image) {
        std::printf("  no snapshot\n");
        return false;
    }
    if (!bw::writePng(*image, path)) {
        std::printf("  cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("  png %s (%lldx%lld)\n", path.c_str(), static_cast<long long>(image->width),
                static_cast<long long>(image->height));
    return true;
}

// Pixels that differ between two snapshots of the same size (all of them when the size changed).
int64_t changedPixels(const std::optional<bw::Image>& a, const std::optional<bw::Image>& b) {
    if (!a || !b) return 0;
    if (a->width != b->width || a->height != b->height) return std::max(a->width * a->height, b->width * b->height);
    int64_t changed = 0;
    for (size_t i = 0; i + 3 < a->pixels.size() && i + 3 < b->pixels.size(); i += 4)
        if (std::memcmp(&a->pixels[i], &b->pixels[i], 4) != 0) ++changed;
    return changed;
}

// The centre of the first element the selector matches, in the view's coordinates, after
// scrolling it into view; none when nothing matches.
std::optional<std::pair<double, double>> elementCentre(bw::WidgetHost& host, const std::string& selector) {
    const std::string script = "(function () { var e = document.querySelector(" +
                               bw::renderer_page::jsStringLiteral(selector) +
                               "); if (!e) return 'none'; e.scrollIntoView({block: 'nearest'});"
                               " var r = e.getBoundingClientRect();"
                               " return (r.left + r.width / 2) + ',' + (r.top + r.height / 2); })()";
    std::optional<std::string> answer;
    host.evaluateInRenderer(script, [&](std::string a) { answer = std::move(a); });
    spinUntil([&] { return answer.has_value(); }, 10);
    if (!answer || *answer == "none") return std::nullopt;
    const auto comma = answer->find(',');
    if (comma == std::string::npos) return std::nullopt;
    return std::pair{std::atof(answer->c_str()), std::atof(answer->c_str() + comma + 1)};
}

// A press and release of the primary button at (x, y) of the view, delivered as the window system
// delivers a person's tap: the page sees trusted pointer, mouse and click events.
void tapAt(GtkWidget* view, double x, double y) {
    GdkWindow* window = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    auto send = [&](GdkEventType type) {
        GdkEvent* event = gdk_event_new(type);
        event->any.window = GDK_WINDOW(g_object_ref(window));
        event->any.send_event = FALSE;
        if (type == GDK_MOTION_NOTIFY) {
            event->motion.x = x;
            event->motion.y = y;
            event->motion.x_root = x;
            event->motion.y_root = y;
            event->motion.time = GDK_CURRENT_TIME;
        } else {
            event->button.x = x;
            event->button.y = y;
            event->button.x_root = x;
            event->button.y_root = y;
            event->button.button = 1;
            event->button.time = GDK_CURRENT_TIME;
            if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
        }
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
        spinFor(0.05);
    };
    send(GDK_MOTION_NOTIFY);
    send(GDK_BUTTON_PRESS);
    send(GDK_BUTTON_RELEASE);
}

std::string describe(const bw::WidgetHaptic& haptic) {
    if (auto* impact = std::get_if<bw::WidgetHaptic::Impact>(&haptic.value)) return "impact " + impact->style;
    if (auto* note = std::get_if<bw::WidgetHaptic::Notification>(&haptic.value)) return "notification " + note->type;
    return "selection";
}

void printAction(const bw::WidgetAction& action) {
    if (auto* link = std::get_if<bw::WidgetAction::OpenLink>(&action.value))
        std::printf("  action openLink: %s\n", link->url.string().c_str());
    else if (auto* product = std::get_if<bw::WidgetAction::OpenBriskloLink>(&action.value))
        std::printf("  action openBriskloLink: %s\n", product->url.string().c_str());
    else if (auto* haptic = std::get_if<bw::WidgetAction::Haptic>(&action.value))
        std::printf("  action haptic: %s\n", describe(haptic->haptic).c_str());
    else
        std::printf("  action ready:\n");
}

// One widget from its file to its PNGs and report; false when it died, never rendered, threw an
// uncaught exception or reported a diagnostic that is not a note.
bool showWidget(const fs::path& file, const Settings& settings) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::printf("%s: cannot read\n", file.c_str());
        return false;
    }
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", file.c_str());

    bw::WidgetHost::Options options;
    options.policy = settings.policy;
    options.locale = settings.locale;
    options.features = settings.features;
    // The application this tool plays answers requests, so widgets may ask.
    options.context.canQuery = true;
    std::shared_ptr<PrintingRenderer> renderer;
    auto host = bw::WidgetHost::make(
        std::move(html), settings.theme, settings.width, options, bw::SandboxResources::shared(),
        [&](std::shared_ptr<const bw::SandboxResources> resources, const std::string& theme, double) {
            renderer = std::make_shared<PrintingRenderer>(
                bw::RendererWebView::make(resources->rendererBundle(), theme, bw::RendererEnvironment::shared()),
                settings.ops);
            return renderer;
        },
        bw::WidgetExecutor::make());
    if (!host || !renderer) {
        std::printf("  no widget host\n");
        return false;
    }
    // The application's side: what reaches it is printed; a request is answered with its own data.
    host->onAction = printAction;
    host->onCopyText = [](const std::string& text) { std::printf("  action copyText: %s\n", oneLine(text).c_str()); };
    host->onStorageCommit = [](bw::WidgetStorageArea area, const bw::StringMap& values) {
        std::string text;
        for (const auto& [key, value] : values) text += (text.empty() ? "" : ", ") + key + "=" + value;
        std::printf("  action storage %s: %s\n", std::string(bw::rawValue(area)).c_str(), oneLine(text).c_str());
    };
    host->onRequest = [](const bw::WidgetRequest& request, bw::WidgetHost::RequestCompletion done) {
        std::printf("  action request: %s\n", oneLine(request.data).c_str());
        done(bw::WidgetRequestAnswer{request.data});
    };
    host->onWallet = [](const bw::WalletCall&, bw::WidgetHost::RequestCompletion done) {
        std::printf("  action wallet: refused, no wallet here\n");
        done(bw::WidgetRequestFailure::rejected);
    };
    // Every uncaught error the host tells of, whether or not its line was kept.
    auto uncaught = std::make_shared<std::vector<std::string>>();
    host->onError = [uncaught](const std::string& text) { uncaught->push_back(text); };
    auto anchor = std::make_shared<bw::WidgetResizeAnchor>(bw::WidgetResizeAnchor::top);
    auto height = std::make_shared<double>(0);
    host->onChange = [anchor, height](const bw::WidgetDiagnostics& d) {
        if (d.resizeAnchor != *anchor) {
            *anchor = d.resizeAnchor;
            std::printf("  action resizeAnchor: %s\n", d.resizeAnchor == bw::WidgetResizeAnchor::top ? "top" : "bottom");
        }
        if (d.rendered && d.height != *height) {
            if (*height != 0) std::printf("  action resize: %.0f px\n", d.height);
            *height = d.height;
        }
    };

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), -1);
    gtk_container_add(GTK_CONTAINER(window), host->view()->widget());
    gtk_widget_show_all(window);

    // Rendered and loaded: what a person sees is there, and the widget's scripts have run, so
    // the page listens for the taps they wait for.
    bool ok = spinUntil(
        [&] {
            const auto d = host->diagnostics();
            return d.dead || (d.rendered && d.loaded);
        },
        30);
    if (!ok) std::printf("  never rendered: nothing painted within 30 s\n");
    if (ok && !host->diagnostics().dead) {
        std::printf("  shows: %s\n", oneLine(pageText(*host)).c_str());
        auto before = takeSnapshot(*host, window, settings.background);
        ok = writeSnapshot(before, settings.output / (file.stem().string() + ".png"));
        int n = 0;
        for (const std::string& selector : settings.taps) {
            ++n;
            auto centre = elementCentre(*host, selector);
            if (!centre) {
                std::printf("  tap %s: nothing matches\n", selector.c_str());
                ok = false;
                continue;
            }
            const std::string text = pageText(*host);
            tapAt(renderer->view(), centre->first, centre->second);
            const bool textChanged = spinUntil([&] { return pageText(*host) != text; }, 3);
            auto after = takeSnapshot(*host, window, settings.background);
            std::printf("  tap %s at %.0f,%.0f: %s\n", selector.c_str(), centre->first, centre->second,
                        oneLine(pageText(*host)).c_str());
            if (!textChanged) std::printf("  tap %s: the text did not change\n", selector.c_str());
            std::printf("  tap %s changed %lld pixels\n", selector.c_str(),
                        static_cast<long long>(changedPixels(before, after)));
            ok = writeSnapshot(after, settings.output / (file.stem().string() + "-tap" + std::to_string(n) + ".png")) && ok;
            before = std::move(after);
        }
    }
    spinFor(0.2);  // what the last tap set going
    const bw::WidgetDiagnostics d = host->diagnostics();
    // The record may be ahead of the main queue, which brings the error's notice.
    if (d.lastError) spinUntil([&] { return !uncaught->empty(); }, 2);
    // Kept lines but the uncaught errors, which follow as the host told them.
    for (const auto& line : d.logs)
        if (!bw::WidgetReportBoard::isUncaught(line.level, line.text))
            std::printf("  log %s: %s\n", oneLine(line.level).c_str(), oneLine(line.text, 400).c_str());
    for (const auto& text : *uncaught) std::printf("  log error: %s\n", oneLine(text, 400).c_str());
    if (!uncaught->empty()) ok = false;
    for (const auto& [code, diag] : d.diags) {
        const char* word = isTiming(code) ? "timing" : isNote(code) ? "note" : "diagnostic";
        if (!isTiming(code) && !isNote(code)) ok = false;
        for (const auto& detail : diag.details) std::printf("  %s %s: %s\n", word, code.c_str(), oneLine(detail, 400).c_str());
        if (diag.count > static_cast<int64_t>(diag.details.size()))
            std::printf("  %s %s: %lld more\n", word, code.c_str(),
                        static_cast<long long>(diag.count - static_cast<int64_t>(diag.details.size())));
    }
    if (d.dead) {
        std::printf("  died: %s\n", oneLine(*d.dead, 400).c_str());
        ok = false;
    }
    host->destroy();
    spinFor(0.1);
    gtk_widget_destroy(window);
    return ok;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bw-widgetsnapshot [--width PX] [--theme light|dark] [--locale TAG] [--time-zone ZONE]\n"
                 "         [--policy strict|compat] [--feature NAME]... [--tap SELECTOR]... [--ops]\n"
                 "         FOLDER FILE.html...\n");
    return 2;
}

std::optional<Settings> parse(int argc, char** argv) {
    Settings s;
    int i = 1;
    auto value = [&](const char* name) -> std::optional<std::string> {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bw-widgetsnapshot: %s needs a value\n", name);
            return std::nullopt;
        }
        i += 2;
        return std::string(argv[i - 1]);
    };
    while (i < argc && std::string(argv[i]).rfind("--", 0) == 0) {
        const std::string flag = argv[i];
        if (flag == "--ops") {
            s.ops = true;
            ++i;
            continue;
        }
        auto v = value(flag.c_str());
        if (!v) return std::nullopt;
        if (flag == "--width") {
            s.width = std::atof(v->c_str());
            if (!(s.width >= 100 && s.width <= 2000)) {
                std::fprintf(stderr, "bw-widgetsnapshot: --width takes 100 to 2000 pixels\n");
                return std::nullopt;
            }
        } else if (flag == "--theme") {
            if (*v != "light" && *v != "dark") return std::nullopt;
            s.theme = *v;
            s.background = bw::BubbleColumn::Colors::of(*v == "dark" ? bw::WidgetTheme::ColorScheme::dark
                                                                    : bw::WidgetTheme::ColorScheme::light)
                               .background;
        } else if (flag == "--locale") {
            s.locale = *v;
        } else if (flag == "--time-zone") {
            s.timeZone = *v;
        } else if (flag == "--policy") {
            if (*v != "strict" && *v != "compat") return std::nullopt;
            s.policy = *v == "strict" ? bw::SandboxPolicy::strict : bw::SandboxPolicy::compat;
        } else if (flag == "--feature") {
            s.features.insert(*v);
        } else if (flag == "--tap" || flag == "--click") {
            s.taps.push_back(*v);
        } else {
            std::fprintf(stderr, "bw-widgetsnapshot: unknown option %s\n", flag.c_str());
            return std::nullopt;
        }
    }
    if (argc - i < 2) return std::nullopt;
    s.output = argv[i++];
    for (; i < argc; ++i) s.files.emplace_back(argv[i]);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    auto settings = parse(argc, argv);
    if (!settings) return usage();
    // The service takes the client's time zone when it starts.
    if (settings->timeZone) setenv("TZ", settings->timeZone->c_str(), 1);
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

    fs::create_directories(settings->output, ec);
    int failures = 0;
    for (const fs::path& file : settings->files)
        if (!showWidget(file, *settings)) ++failures;
    return failures == 0 ? 0 : 1;
}
