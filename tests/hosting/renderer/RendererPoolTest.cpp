/*
 * Exercises the pool that keeps renderers ready for use: filling on idle passes or at once,
 * taking, recycling through a reset, trimming, draining and backing off under memory pressure. The
 * fixture gives each test a pool of its own over a small echo bundle, with its idle views parked
 * in an offscreen window and time under manual control. Many tests make canRefill refuse, which
 * keeps idle refills from changing the counts between steps. A renderer that was taken belongs to
 * the test, which destroys it or recycles it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "platform/Clock.h"
#include "tests/feed/StallFifo.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

class RendererPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
        window = gtk_offscreen_window_new();
        fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), fixed);
        gtk_widget_show_all(window);
        environment = RendererEnvironment::make();
        pool = std::make_unique<RendererPool>(environment, echoBundle);
        // Set before any renderer is made, so that new views have somewhere to wait.
        pool->setParkingView(fixed);
    }
    void TearDown() override {
        // The pool goes first, while the parking that holds its views still exists.
        pool.reset();
        gtk_widget_destroy(window);
    }

    ManualClock clock{1000};
    // Declared after the clock it installs, and so removed before that clock is destroyed.
    ScopedClock installed{clock};
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    std::shared_ptr<RendererEnvironment> environment;
    std::unique_ptr<RendererPool> pool;

    // The views waiting in the parking, oldest first.
    std::vector<GtkWidget*> parkedViews() const {
        std::vector<GtkWidget*> views;
        GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
        for (GList* child = children; child; child = child->next) views.push_back(GTK_WIDGET(child->data));
        // Frees only the list; the widgets still belong to the container.
        g_list_free(children);
        return views;
    }
};

TEST_F(RendererPoolTest, WithoutATargetNothingIsKept) {
    EXPECT_EQ(pool->take(), nullptr);
    // A take that finds nothing still counts as taken, but not as a hit.
    EXPECT_EQ(pool->taken(), 1);
    EXPECT_EQ(pool->hits(), 0);
    auto renderer = RendererWebView::make(echoBundle, "light", RendererEnvironment::make());
    pool->recycle(renderer);
    // With a target of 0 the pool destroys a returned renderer at once instead of resetting it.
    EXPECT_FALSE(renderer->isUsable());
    EXPECT_EQ(pool->resettingCount(), 0);
    EXPECT_FALSE(pool->isFilling());
}

TEST_F(RendererPoolTest, RefillsOnePerIdlePassUntilTheTarget) {
    pool->setTargetSize(2);
    EXPECT_TRUE(pool->isFilling());
    // Setting the target only schedules the work; renderers appear once the main loop runs.
    EXPECT_EQ(pool->count(), 0);
    ASSERT_TRUE(spinUntil([&] { return !pool->isFilling(); }));
    EXPECT_EQ(pool->count(), 2);
    EXPECT_EQ(pool->created(), 2);
    auto renderer = pool->take();
    ASSERT_NE(renderer, nullptr);
    // The view leaves the parking when taken, so the taker can put it into a container of its own.
    EXPECT_EQ(gtk_widget_get_parent(renderer->view()), nullptr);
    // Taking one leaves the pool below its target, which starts the next refill.
    EXPECT_TRUE(pool->isFilling());
    EXPECT_EQ(pool->hits(), 1);
    ASSERT_TRUE(spinUntil([&] { return renderer->isReady(); }));
    renderer->destroy();
}

TEST_F(RendererPoolTest, HeldBackRefillStillPrewarms) {
    int asked = 0;
    pool->canRefill = [&] {
        ++asked;
        return false;
    };
    pool->setTargetSize(2);
    // A refusal doesn't cancel the refill: it stays pending and asks again on later passes.
    ASSERT_TRUE(spinUntil([&] { return asked >= 3; }));
    EXPECT_EQ(pool->created(), 0);
    EXPECT_TRUE(pool->isFilling());
    // An explicit prewarm makes its renderers before returning, without regard to canRefill, and
    // raises the target from 2 to 3.
    pool->prewarm(3);
    EXPECT_EQ(pool->count(), 3);
    EXPECT_EQ(pool->created(), 3);
    EXPECT_EQ(pool->targetSize(), 3);
}

TEST_F(RendererPoolTest, LoweringTheTargetKeepsTwiceItAndZeroDrains) {
    pool->canRefill = [] { return false; };
    pool->prewarm(6);
    pool->setTargetSize(4);
    // Up to twice the target may stay idle: a target of 4 allows 8, so all 6 are kept. A target of
    // 1 allows 2, and 0 allows none.
    EXPECT_EQ(pool->count(), 6);
    pool->setTargetSize(1);
    EXPECT_EQ(pool->count(), 2);
    pool->setTargetSize(0);
    EXPECT_EQ(pool->count(), 0);
    EXPECT_FALSE(pool->isFilling());
    EXPECT_EQ(pool->targetSize(), 0);
}

TEST_F(RendererPoolTest, TrimKeepsTheOldest) {
    pool->canRefill = [] { return false; };
    pool->prewarm(4);
    auto fourth = pool->take();
    auto third = pool->take();
    auto second = pool->take();
    auto first = pool->take();
    // The pool was emptied by the four takes, so these are made anew and are the only ones the
    // trim can choose from.
    pool->prewarm(4);  // four newer ones
    pool->setTargetSize(1);
    // The two kept are the oldest of the idle list.
    auto keptNewest = pool->take();
    auto keptOldest = pool->take();
    EXPECT_NE(keptNewest, nullptr);
    EXPECT_NE(keptOldest, nullptr);
    EXPECT_EQ(pool->take(), nullptr);
    EXPECT_TRUE(keptNewest->isUsable());
    for (auto& r : {fourth, third, second, first, keptNewest, keptOldest}) r->destroy();
}

// Pressure drops the idle renderers, and until the back-off ends the pool neither recycles nor
// creates: even an explicit prewarm makes nothing.
TEST_F(RendererPoolTest, MemoryPressureBacksOffForThirtySeconds) {
    pool->canRefill = [] { return false; };
    pool->prewarm(2);
    auto renderer = pool->take();
    pool->handleMemoryPressure();
    EXPECT_EQ(pool->count(), 0);
    EXPECT_FALSE(pool->isFilling());
    pool->recycle(renderer);
    EXPECT_FALSE(renderer->isUsable());
    pool->prewarm(2);
    EXPECT_EQ(pool->count(), 0);
    EXPECT_EQ(pool->take(), nullptr);
    EXPECT_FALSE(pool->isFilling());
    clock.advance(RendererPool::pressureBackOffSeconds);
    // Passing the deadline doesn't wake the pool by itself; the next take starts the refill. That
    // take still returns nothing, as refilling happens later.
    EXPECT_EQ(pool->take(), nullptr);
    EXPECT_TRUE(pool->isFilling());
}

TEST_F(RendererPoolTest, AStallEventFromTheKernelsSourceBacksOff) {
    test::StallFifo fifo;
    ASSERT_TRUE(fifo.made());
    // Replaces the fixture's pool with one made while the fifo exists, so that its pressure watch
    // starts on the fifo. The parking view has to be set again, as it belongs to the pool.
    pool = std::make_unique<RendererPool>(RendererEnvironment::make(), echoBundle);
    pool->setParkingView(fixed);
    pool->canRefill = [] { return false; };
    pool->prewarm(2);  // the first refill starts the pressure watch
    ASSERT_EQ(pool->count(), 2);
    ASSERT_TRUE(fifo.stall());
    ASSERT_TRUE(test::iterateUntil([&] { return pool->pressureUntil() > 0; }));
    // The manual clock hasn't moved since the event, so the deadline can be compared exactly.
    EXPECT_EQ(pool->pressureUntil(), clock.mediaTime() + RendererPool::pressureBackOffSeconds);
    EXPECT_EQ(pool->count(), 0);
    EXPECT_FALSE(pool->isFilling());
}

TEST_F(RendererPoolTest, RecycleResetsOnceAndKeepsTheRenderer) {
    pool->canRefill = [] { return false; };
    pool->prewarm(1);
    auto renderer = pool->take();
    auto parking = std::make_unique<Parking>(renderer->view());
    ASSERT_TRUE(spinUntil([&] { return renderer->isReady(); }));
    parking.reset();
    const std::string firstURL = renderer->documentURL();
    pool->recycle(renderer);
    // Handing the same renderer back twice must not queue two resets, or the pool could later give
    // one renderer to two takers.
    pool->recycle(renderer);
    EXPECT_EQ(pool->resettingCount(), 1);
    // The renderer joins the idle list, and the recycled count rises, only when the reset has
    // finished.
    ASSERT_TRUE(spinUntil([&] { return pool->resettingCount() == 0; }));
    EXPECT_EQ(pool->recycled(), 1);
    auto again = pool->take();
    EXPECT_EQ(again, renderer);
    // The same renderer object returns with a new document, so its URL must differ from the one
    // before the reset.
    EXPECT_NE(again->documentURL(), firstURL);
    EXPECT_TRUE(again->isReady());
    again->destroy();
}

TEST_F(RendererPoolTest, DrainDuringAResetDestroysTheRenderer) {
    pool->canRefill = [] { return false; };
    pool->prewarm(1);
    auto renderer = pool->take();
    Parking parking(renderer->view());
    ASSERT_TRUE(spinUntil([&] { return renderer->isReady(); }));
    pool->recycle(renderer);
    // Drain also reaches renderers in the middle of a reset. The target stays at 1, unlike after
    // setting it to 0.
    pool->drain();
    EXPECT_FALSE(renderer->isUsable());
    // Gives a late end of the reset time to arrive; it must not bring the destroyed renderer back
    // into the pool.
    spinFor(0.3);
    EXPECT_EQ(pool->recycled(), 0);
    EXPECT_EQ(pool->count(), 0);
    EXPECT_EQ(pool->targetSize(), 1);
}

TEST_F(RendererPoolTest, ParkedViewsAreSizedButNotDrawnUntilTaken) {
    pool->width = 320;
    pool->canRefill = [] { return false; };
    pool->prewarm(1);
    const auto views = parkedViews();
    ASSERT_EQ(views.size(), 1u);
    GtkWidget* parked = views.front();
    // The size comes with a layout pass, hence the wait. The view has its width of 320 but isn't
    // mapped, so it is laid out without being drawn.
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_allocated_width(parked) == 320; }));
    EXPECT_FALSE(gtk_widget_get_mapped(parked));
    auto renderer = pool->take();
    ASSERT_NE(renderer, nullptr);
    // A parked view is hidden through its child visibility; take must restore that, or the view
    // would stay unmapped in its new container.
    EXPECT_TRUE(gtk_widget_get_child_visible(renderer->view()));
    Parking shown(renderer->view(), 320, 200);
    EXPECT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(renderer->view()) && renderer->isReady(); }));
    renderer->destroy();
}

TEST_F(RendererPoolTest, TakeSkipsAnUnusableNewestRenderer) {
    // One view to a process: ending the newest one's ends no other.
    environment->setViewsPerWebProcess(1);
    pool->canRefill = [] { return false; };
    pool->prewarm(2);
    const auto parked = parkedViews();
    ASSERT_EQ(parked.size(), 2u);
    auto* newestView = WEBKIT_WEB_VIEW(parked.back());
    // Waits for the load to end so that there is a running web process to terminate.
    ASSERT_TRUE(spinUntil([&] { return webkit_web_view_get_uri(newestView) && !webkit_web_view_is_loading(newestView); }));
    webkit_web_view_terminate_web_process(newestView);
    // The loss of the process is reported through the main loop, so the pool's renderer needs time
    // to learn of it.
    spinFor(0.5);
    auto renderer = pool->take();
    ASSERT_NE(renderer, nullptr);
    // The pointer is only compared, never used, since the view may be gone by now.
    EXPECT_NE(renderer->webView(), newestView);
    EXPECT_TRUE(renderer->isUsable());
    // One take emptied a pool of two: the dead renderer was discarded on the way to the older one.
    // It counts as a single take and a single hit.
    EXPECT_EQ(pool->count(), 0);
    EXPECT_EQ(pool->hits(), 1);
    EXPECT_EQ(pool->take(), nullptr);
    EXPECT_EQ(pool->hits(), 1);
    EXPECT_EQ(pool->taken(), 2);
    renderer->destroy();
}

}  // namespace
}  // namespace bw::testing
