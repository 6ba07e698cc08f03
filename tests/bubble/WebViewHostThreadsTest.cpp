// Hosts whose work runs on a private queue, in real web views: the page's messages arrive on the
// main thread, the engine reports on its own, and the host's state must only change on its queue.
// Small on purpose: the thread sanitizer runs it (with only WebKit's and GLib's own frames
// suppressed), where a fake renderer would hide the main thread's part.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/app/BubbleHosting.h"
#include "WidgetSandbox/hosting/app/WidgetLibraryConfiguration.h"
#include "WidgetSandbox/hosting/renderer/DefaultRenderer.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/hosting/UnderDisplay.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

const auto threadsMainQueue = MainQueueGLib::install();
const bool bundleNamed = ::setenv(SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1) == 0;

// A counter beside a clock that ticks on its own and changes the widget's height as it goes: the
// engine's reports reach the host's queue while the page's messages (sizes, taps) reach the main
// thread.
const char* counterWidget = R"(<span id="n">0</span><button id="b">+1</button><div id="t">0</div>
<script>let n = 0, t = 0;
b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };
setInterval(() => {
  t++;
  const clock = document.getElementById("t");
  clock.textContent = String(t);
  clock.style.height = (10 + (t % 4) * 10) + "px";
}, 15);</script>)";

std::string count(WidgetHost& host) {
    return evaluateNow(*host.rendererObject(), "(document.getElementById('n') || {}).textContent || ''").value_or("");
}

WidgetHost::Options ownParts() {
    WidgetHost::Options options;
    options.pools = false;
    return options;
}

// Taps the counter's button `times` times through the host, waiting for each count on the page.
void tapCounter(WidgetHost& host, int from, int times) {
    for (int clicks = from + 1; clicks <= from + times; ++clicks) {
        bool clicked = false;
        host.evaluateInRenderer("document.querySelector('button').click(); 'clicked'",
                                [&](const std::string&) { clicked = true; });
        ASSERT_TRUE(spinUntil([&] { return clicked; }, 60));
        ASSERT_TRUE(spinUntil([&] { return count(host) == std::to_string(clicks); }, 60)) << count(host);
    }
}

std::optional<std::string> evaluateInWidget(WidgetHost& host, const std::string& script) {
    bool done = false;
    std::optional<std::string> result;
    host.evaluateInWidget(script, [&](std::optional<std::string> r) {
        result = std::move(r);
        done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done; }, 60));
    return result;
}

std::shared_ptr<RendererWebView> webViewOf(const WidgetHost& host) {
    if (auto pooled = std::dynamic_pointer_cast<PooledRenderer>(host.rendererObject())) return pooled->webView();
    return std::dynamic_pointer_cast<RendererWebView>(host.rendererObject());
}

// Ends the host and waits until its web view has ended on the main thread; the engine is released
// on its own thread.
void tearDown(std::shared_ptr<WidgetHost> host) {
    auto web = webViewOf(*host);
    ASSERT_TRUE(web);
    auto engine = host->engine();
    host->destroy();
    EXPECT_TRUE(spinUntil([&] { return !web->isUsable(); }, 30));
    host.reset();
    test::releaseOnItsThread(std::move(engine));
}

TEST(WebViewHostThreads, AHostOnItsOwnQueueCountsTapsEvaluatesAndEnds) {
    ASSERT_TRUE(startGtk()) << "no display";
    auto host = WidgetHost::make(counterWidget, "light", 320, ownParts(), SandboxResources::shared(), nullptr,
                                 WidgetExecutor::make(WidgetExecutor::makeQueue("test.host")));
    ASSERT_TRUE(host);
    ASSERT_FALSE(host->executor()->isMain());
    int changes = 0;
    host->onChange = [&](const WidgetDiagnostics&) { ++changes; };
    Parking parking(host->view()->widget(), 320, 200);

    ASSERT_TRUE(spinUntil([&] { return host->diagnostics().loaded && count(*host) == "0"; }, 60)) << count(*host);
    tapCounter(*host, 0, 10);
    EXPECT_EQ(evaluateInWidget(*host, "return n"), R"({"ok":true,"value":10})");

    // The application's calls come from any thread; the host takes them to its queue.
    std::thread other([&] {
        host->setTheme("dark");
        host->setVisible(false);
        host->setVisible(true);
    });
    other.join();
    tapCounter(*host, 10, 5);
    EXPECT_GT(changes, 0);
    EXPECT_FALSE(host->diagnostics().dead);
    tearDown(std::move(host));
}

// The preparer builds the host on its queue around a shell of the main thread's; adoption then
// moves its work to the main thread while the page keeps posting.
TEST(WebViewHostThreads, APreparedHostBootsOnItsQueueAndIsAdoptedOntoTheMainThread) {
    ASSERT_TRUE(startGtk()) << "no display";
    auto shells = WidgetShellPool::make();
    shells->setFactory([](double width) {
        return makeDefaultRenderer(SandboxResources::shared(), "light", width, ownParts()).renderer;
    });
    shells->setTargetSize(1);
    shells->prewarm(320);
    ASSERT_TRUE(spinUntil([&] { return shells->count() == 1; }, 30));
    // Adoption moves the host's work to the main thread.
    auto configuration = WidgetLibraryConfiguration::current();
    configuration.preparer.shellSource = shellsFrom(*shells);
    configuration.hosting.stayOffMain = false;
    WidgetLibraryConfiguration::Scope scope(std::move(configuration));
    BubbleHosting hosting;
    hosting.options = ownParts();
    WidgetBubble::HostRequest request{counterWidget, WidgetTheme::fromScheme("light"), 320, {}};

    auto prepared = WidgetPreparer::prepare(320, request.theme, hosting.hostMaker(request), false);
    ASSERT_TRUE(prepared);
    auto host = std::dynamic_pointer_cast<WidgetHostAdapter>(prepared->adopt())->host();
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->executor()->isMain());
    Parking parking(host->view()->widget(), 320, 200);
    ASSERT_TRUE(spinUntil([&] { return prepared->isReady(); }, 60));
    ASSERT_TRUE(spinUntil([&] { return count(*host) == "0"; }, 60)) << count(*host);
    tapCounter(*host, 0, 2);

    bool moved = false;
    host->moveToMain([&] { moved = true; });
    ASSERT_TRUE(spinUntil([&] { return moved; }, 30));
    EXPECT_TRUE(host->executor()->isMain());
    tapCounter(*host, 2, 2);
    EXPECT_EQ(evaluateInWidget(*host, "return n"), R"({"ok":true,"value":4})");
    prepared.reset();
    tearDown(std::move(host));
    shells->drain();
}

}  // namespace
}  // namespace bw::testing
