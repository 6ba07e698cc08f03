// A host given neither a renderer factory nor a shell shows its widget in the web-view renderer the
// renderer library installs as the default: a new web view, or a loaded one lent by the shared
// renderer pool, which the host's destroy hands back to the pool or ends. Local engines on the
// built bundles, real web views on a virtual display. ctest runs each case in a process of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/renderer/DefaultRenderer.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

const auto mainQueue = MainQueueGLib::install();
// The shared pools and the default renderer read the process's resources: here, the built bundles.
const bool bundleNamed = ::setenv(SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1) == 0;

const char* counterWidget = R"(<span id="n">0</span><button id="b">+1</button>
<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)";

std::string pageText(WidgetHost& host) {
    return evaluateNow(*host.rendererObject(), "document.body ? document.body.innerText : ''").value_or("");
}

std::shared_ptr<RendererWebView> webViewOf(const WidgetHost& host) {
    if (auto pooled = std::dynamic_pointer_cast<PooledRenderer>(host.rendererObject())) return pooled->webView();
    return std::dynamic_pointer_cast<RendererWebView>(host.rendererObject());
}

bool inSharedEnvironment(const RendererWebView& renderer) {
    return webkit_web_view_get_context(renderer.webView()) == RendererEnvironment::shared()->context();
}

// The shared renderer pool with `ready` loaded web views and room for one more, creating nothing
// behind the test's back.
RendererPool& poolWith(int ready) {
    auto& pool = RendererPool::shared();
    pool.canRefill = [] { return false; };
    pool.setTargetSize(0);
    pool.setTargetSize(1);
    if (ready > 0) pool.prewarm(ready);
    return pool;
}

// Hosts made with no renderer of their own (unless a test passes a factory), each parked in a window; their engines are released on
// their own threads at the end.
struct DefaultHosts {
    std::vector<std::shared_ptr<SandboxEngine>> engines;
    std::vector<std::unique_ptr<Parking>> parkings;

    // No set-up call: linking the renderer's library is enough for hosts to get web views.
    DefaultHosts() = default;
    ~DefaultHosts() {
        parkings.clear();
        spinFor(0.05);
        for (auto& engine : engines) test::releaseOnItsThread(std::move(engine));
    }

    std::shared_ptr<WidgetHost> make(const char* html, const WidgetHost::Options& options,
                                     const std::string& theme = "light", WidgetHost::RendererFactory factory = nullptr,
                                     std::shared_ptr<WidgetExecutor> executor = WidgetExecutor::make()) {
        auto host = WidgetHost::make(html, theme, 320, options, SandboxResources::shared(), std::move(factory),
                                     std::move(executor));
        if (!host) return nullptr;
        engines.push_back(host->engine());
        if (GtkWidget* view = host->view()->widget()) parkings.push_back(std::make_unique<Parking>(view, 320, 200));
        return host;
    }
};

WidgetHost::Options optionsWith(bool pools, bool recyclesRenderers, bool sharedWebKit) {
    WidgetHost::Options options;
    options.pools = pools;
    options.recyclesRenderers = recyclesRenderers;
    options.sharedWebKit = sharedWebKit;
    return options;
}

TEST(WidgetHostDefaultRenderer, ShowsTheCounterInANewOrPooledWebView) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    struct Case {
        const char* name;
        bool pools;
        bool sharedWebKit;
        int readyInPool;
        const char* theme;
        bool pooled;
    };
    const Case cases[] = {
        {"no pools, own environment", false, false, 0, "light", false},
        {"no pools, shared environment", false, true, 0, "dark", false},
        {"pools on but none ready: a new web view", true, false, 0, "light", false},
        {"a loaded web view from the pool, re-themed", true, false, 1, "dark", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& pool = poolWith(c.readyInPool);
        const int hitsBefore = pool.hits();
        DefaultHosts hosts;
        auto host = hosts.make(counterWidget, optionsWith(c.pools, false, c.sharedWebKit), c.theme);
        ASSERT_TRUE(host);
        auto web = webViewOf(*host);
        ASSERT_TRUE(web);
        EXPECT_EQ(host->diagnostics().prewarmed, c.pooled ? "renderer" : "");
        EXPECT_EQ(pool.hits() - hitsBefore, c.pooled ? 1 : 0);
        // Pooled web views live in the shared environment whatever the host's own option says.
        EXPECT_EQ(inSharedEnvironment(*web), c.sharedWebKit || c.pooled);
        EXPECT_EQ(web->theme(), c.theme);

        ASSERT_TRUE(spinUntil([&] { return host->diagnostics().loaded; }, 60));
        ASSERT_TRUE(spinUntil([&] { return pageText(*host) == "0+1"; }, 60)) << pageText(*host);
        evaluateNow(*host->rendererObject(), "document.querySelector('button').click(); 'clicked'");
        ASSERT_TRUE(spinUntil([&] { return pageText(*host) == "1+1"; }, 60)) << pageText(*host);
        EXPECT_FALSE(host->diagnostics().dead);
        host->destroy();
    }
}

// The page's messages come on the main thread; the host handles them on its own queue (a race on
// the host's state otherwise, which the thread sanitizer and debug builds' thread checks report).
TEST(WidgetHostDefaultRenderer, AHostOnItsOwnQueueShowsAndUpdatesTheCounter) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    DefaultHosts hosts;
    auto host = hosts.make(counterWidget, optionsWith(false, false, false), "light", nullptr,
                           WidgetExecutor::make(WidgetExecutor::makeQueue("test.host")));
    ASSERT_TRUE(host);
    ASSERT_FALSE(host->executor()->isMain());
    ASSERT_TRUE(spinUntil([&] { return host->diagnostics().loaded; }, 60));
    ASSERT_TRUE(spinUntil([&] { return pageText(*host) == "0+1"; }, 60)) << pageText(*host);
    for (int clicks = 1; clicks <= 3; ++clicks) {
        evaluateNow(*host->rendererObject(), "document.querySelector('button').click(); 'clicked'");
        const std::string expected = std::to_string(clicks) + "+1";
        ASSERT_TRUE(spinUntil([&] { return pageText(*host) == expected; }, 60)) << pageText(*host);
    }
    EXPECT_FALSE(host->diagnostics().dead);
    host->destroy();
}

TEST(WidgetHostDefaultRenderer, DestroyHandsTheWebViewBackOnlyWithPoolsAndRecycling) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    struct Case {
        const char* name;
        bool pools;
        bool recyclesRenderers;
        bool sharedWebKit;
        int readyInPool;
        bool ownFactory;
        bool backInPool;
    };
    const Case cases[] = {
        {"lent by the pool, recycling", true, true, false, 1, false, true},
        {"lent by the pool, not recycling", true, false, false, 1, false, false},
        {"made beside an empty pool, recycling", true, true, true, 0, false, true},
        {"recycling without pools", false, true, true, 0, false, false},
        {"the application's own web view, recycling", true, true, false, 0, true, true},
    };
    // What an application's factory may return: a bare web view in the shared environment.
    const WidgetHost::RendererFactory ownWebView = [](std::shared_ptr<const SandboxResources> resources,
                                                      const std::string& theme, double) -> std::shared_ptr<Renderer> {
        return RendererWebView::make(resources->rendererBundle(), theme, RendererEnvironment::shared());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& pool = poolWith(c.readyInPool);
        DefaultHosts hosts;
        auto host = hosts.make(counterWidget, optionsWith(c.pools, c.recyclesRenderers, c.sharedWebKit), "light",
                               c.ownFactory ? ownWebView : nullptr);
        ASSERT_TRUE(host);
        auto web = webViewOf(*host);
        ASSERT_TRUE(web);
        ASSERT_TRUE(spinUntil([&] { return pageText(*host) == "0+1"; }, 60)) << pageText(*host);
        const int recycledBefore = pool.recycled();

        host->destroy();
        ASSERT_TRUE(spinUntil([&] { return pool.resettingCount() == 0; }, 30));
        EXPECT_EQ(pool.recycled() - recycledBefore, c.backInPool ? 1 : 0);
        EXPECT_EQ(pool.count(), c.backInPool ? 1 : 0);
        EXPECT_EQ(web->isUsable(), c.backInPool);
        // Whatever happened to it, it no longer reports to the host.
        EXPECT_FALSE(web->onMessage());
    }
}

TEST(WidgetHostDefaultRenderer, TheNextHostShowsItsOwnWidgetInTheRecycledWebView) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    auto& pool = poolWith(1);
    DefaultHosts hosts;
    const auto options = optionsWith(true, true, false);

    auto first = hosts.make(counterWidget, options);
    ASSERT_TRUE(first);
    auto web = webViewOf(*first);
    ASSERT_TRUE(web);
    // Loaded: the widget's script has run and the page listens for its clicks.
    ASSERT_TRUE(spinUntil([&] { return first->diagnostics().loaded; }, 60));
    ASSERT_TRUE(spinUntil([&] { return pageText(*first) == "0+1"; }, 60)) << pageText(*first);
    evaluateNow(*first->rendererObject(), "document.querySelector('button').click(); 'clicked'");
    ASSERT_TRUE(spinUntil([&] { return pageText(*first) == "1+1"; }, 60)) << pageText(*first);
    const std::string firstDocument = web->documentURL();
    first->destroy();
    ASSERT_TRUE(spinUntil([&] { return pool.count() == 1; }, 30));

    auto second = hosts.make("<p>second widget</p>", options);
    ASSERT_TRUE(second);
    EXPECT_EQ(webViewOf(*second), web);
    EXPECT_EQ(second->diagnostics().prewarmed, "renderer");
    EXPECT_NE(web->documentURL(), firstDocument);
    ASSERT_TRUE(spinUntil([&] { return second->diagnostics().loaded; }, 60));
    // Only the new widget: nothing of the counter survives the reset.
    ASSERT_TRUE(spinUntil([&] { return pageText(*second) == "second widget"; }, 60)) << pageText(*second);
    spinFor(0.2);
    EXPECT_EQ(pageText(*second), "second widget");
    EXPECT_EQ(evaluateNow(*second->rendererObject(), "String(document.querySelectorAll('button, span').length)"),
              "0");
    second->destroy();
}

}  // namespace
}  // namespace bw::testing
