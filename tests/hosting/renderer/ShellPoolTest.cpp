/*
 * Runs a widget shell pool on a real GTK main loop and checks how it fills up, hands shells out,
 * refuses a request and lets shells go. A test installs a factory, asks for a width through
 * prewarm or take, then spins the loop, because the shells are built in main-loop turns. Results
 * are read from the pool's counters and from the renderer inside the shell handed out. Where a
 * second thread takes, the main thread either spins meanwhile, so that the shell can be built, or
 * joins at once, so that it can't.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "platform/ProcessSettings.h"
#include "tests/hosting/RecordingRenderer.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

// A recording renderer with a real view of its own, made (and let go) on the main thread.
class ViewRenderer final : public test::RecordingRenderer {
public:
    explicit ViewRenderer(double width) : width(width) {
        GtkWidget* area = gtk_drawing_area_new();
        // A new GTK widget starts with a floating reference. Sinking it makes it the renderer's
        // own, so the view survives being added to a container and removed again; the destructor
        // gives this reference back.
        g_object_ref_sink(area);
        setView(area);
    }
    ~ViewRenderer() override { g_object_unref(view()); }
    const double width;
};

class ShellPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
        // A static local, so the main queue is installed once for the process however many tests
        // run this. The comma expression gives the static a value whatever the install returns.
        static const bool installed = (MainQueueGLib::install(), true);
        (void)installed;
        pool = WidgetShellPool::make();
    }
    void TearDown() override {
        pool->drain();
        pool.reset();
        // Anything still queued on the main loop gets ten milliseconds to run while the fixture,
        // which the factory points to, still exists.
        spinFor(0.01);
    }

    void installFactory() {
        pool->setFactory([this](double width) {
            // The factory makes GTK widgets and counts in a plain int, and both rely on it running
            // on the main thread.
            EXPECT_TRUE(isMainThread());
            ++factoryCalls;
            return std::make_shared<ViewRenderer>(width);
        });
    }

    // Fills the wanted width up to the target, checking that each main-loop turn builds at most one shell.
    void fill(double width, int64_t expected) {
        pool->prewarm(width);
        int64_t before = pool->made();
        ASSERT_TRUE(spinUntil(
            [&] {
                // spinUntil asks this before each loop iteration, so the difference from the last
                // answer is what one iteration built. Going from 1 to 2 passes; going from 1 to 3
                // fails.
                const int64_t made = pool->made();
                EXPECT_LE(made - before, 1) << "more than one shell in one turn";
                before = made;
                return pool->count() == expected;
            },
            30));
    }

    std::shared_ptr<WidgetShellPool> pool;
    int factoryCalls = 0;
};

TEST_F(ShellPoolTest, PrewarmBuildsOneShellPerTurnUpToTheTarget) {
    installFactory();
    std::vector<std::string> timed;
    {
        // Copies the settings in force and changes one callback, so the others stay as they were.
        // The callback writes to timed, which is declared outside the block and so outlives the
        // scope.
        auto settings = *ProcessSettings<HostingSettings>::current();
        settings.mainThreadWork = [&](const std::string& label, double ms) {
            EXPECT_TRUE(isMainThread());
            EXPECT_GE(ms, 0);
            timed.push_back(label);
        };
        SettingsScope<HostingSettings> timing(std::move(settings));
        fill(300, WidgetShellPool::defaultTargetSize);
        // The target is reached by now; these extra turns would bring a seventh shell to light.
        spinFor(0.05);
    }
    EXPECT_EQ(pool->made(), 6);
    EXPECT_EQ(pool->count(), 6);
    EXPECT_EQ(factoryCalls, 6);
    EXPECT_EQ(timed, std::vector<std::string>(6, "shell-create"));
    EXPECT_TRUE(pool->available(300));
    EXPECT_FALSE(pool->available(301));

    auto shell = pool->take(300, 0);
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(pool->taken(), 1);
    auto* renderer = dynamic_cast<ViewRenderer*>(shell->renderer.get());
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->width, 300);
    EXPECT_EQ(renderer->loads(), 0) << "the host loads the renderer, not the pool";
    ASSERT_NE(shell->container->widget(), nullptr);
    // The view already sits in the shell's container when the shell is handed out.
    EXPECT_EQ(gtk_widget_get_parent(renderer->view()), shell->container->widget());
    // The take emptied a place: the pool builds it again.
    ASSERT_TRUE(spinUntil([&] { return pool->made() == 7; }));
    EXPECT_EQ(pool->count(), 6);
}

TEST_F(ShellPoolTest, TakeOfAnotherWidthSwitchesTheWantedWidth) {
    installFactory();
    pool->setTargetSize(3);
    fill(300, 3);
    // The miss changes the wanted width at once, but building needs main-loop turns, so the count
    // right after the call is still that of the 300 shells.
    EXPECT_FALSE(pool->take(320, 0).has_value());
    EXPECT_EQ(pool->misses(), 1);
    EXPECT_EQ(pool->taken(), 0);
    EXPECT_EQ(pool->wantedWidth(), 320);
    // The 300 shells stay until the first 320 shell is built, then all go.
    EXPECT_EQ(pool->count(), 3);
    ASSERT_TRUE(spinUntil([&] { return pool->available(320); }));
    EXPECT_FALSE(pool->available(300));
    EXPECT_EQ(pool->count(), 1);
    ASSERT_TRUE(spinUntil([&] { return pool->count() == 3; }));
    auto shell = pool->take(320, 0);
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(dynamic_cast<ViewRenderer&>(*shell->renderer).width, 320);
}

TEST_F(ShellPoolTest, TheMainThreadNeverWaits) {
    // Without a factory nothing is ever built: a main-thread take that waited would hang here.
    EXPECT_FALSE(pool->take(300, 1e6).has_value());
    installFactory();
    EXPECT_FALSE(pool->take(300, 1e6).has_value());
    // Two takes came back empty, but the one made before there was a factory is not counted as a
    // miss.
    EXPECT_EQ(pool->misses(), 1);
}

TEST_F(ShellPoolTest, OffMainTakeWaitsForTheShellBuiltMeanwhile) {
    installFactory();
    std::atomic<bool> done = false;
    std::optional<WidgetShellPool::Shell> got;
    std::thread preparer([&] {
        got = pool->take(300, 60);
        done = true;
    });
    // Spinning here lets the factory run on the main thread while the other thread waits in take.
    // The shell itself is read after the join, so it needs no lock.
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    preparer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(dynamic_cast<ViewRenderer&>(*got->renderer).width, 300);
    EXPECT_EQ(pool->taken(), 1);
    EXPECT_GE(pool->misses(), 1);
    got.reset();
}

// A waiting take looks again when a shell is made, not every half millisecond: while the main
// queue builds nothing, it finds none once.
TEST_F(ShellPoolTest, AWaitingTakeLooksAgainOnlyWhenAShellIsMade) {
    installFactory();
    std::optional<WidgetShellPool::Shell> got;
    std::thread preparer([&] { got = pool->take(300, 0.2); });
    // Joining without spinning keeps the main loop still for the whole wait, so no shell can
    // appear.
    preparer.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(pool->misses(), 1);
    // The refill it scheduled runs now; a second waiting take gets the shell without a new miss.
    std::atomic<bool> done = false;
    std::thread again([&] {
        got = pool->take(300, 60);
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    again.join();
    EXPECT_TRUE(got.has_value());
    // The refill may be done before the second take looks, which leaves one miss, or after it,
    // which makes two.
    EXPECT_LE(pool->misses(), 2);
    got.reset();
}

TEST_F(ShellPoolTest, WithoutAFactoryAnOffMainTakeGivesUpAfterItsWait) {
    std::optional<WidgetShellPool::Shell> got;
    std::thread preparer([&] { got = pool->take(300, 0.01); });
    preparer.join();
    EXPECT_FALSE(got.has_value());
    // Without a factory a take leaves no trace: no miss is counted and no width becomes the wanted
    // one.
    EXPECT_EQ(pool->misses(), 0);
    EXPECT_EQ(pool->taken(), 0);
    EXPECT_EQ(pool->wantedWidth(), std::nullopt);
}

TEST_F(ShellPoolTest, AvailableWantsAWidthButSchedulesNothing) {
    installFactory();
    EXPECT_FALSE(pool->available(300));
    EXPECT_EQ(pool->wantedWidth(), 300);
    EXPECT_FALSE(pool->available(500));
    EXPECT_EQ(pool->wantedWidth(), 300) << "only the first width asked for becomes the wanted one";
    spinFor(0.05);
    EXPECT_EQ(pool->made(), 0);
    // A prewarm then builds for the wanted width.
    pool->prewarm(300);
    ASSERT_TRUE(spinUntil([&] { return pool->available(300); }));
}

TEST_F(ShellPoolTest, ALowerTargetKeepsWhatWaitsAndBuildsOnlyBelowIt) {
    installFactory();
    fill(300, 6);
    pool->setTargetSize(2);
    spinFor(0.02);
    EXPECT_EQ(pool->count(), 6);
    // From 6 shells, four takes leave 5, 4, 3 and 2, none of them below the target of 2, so made
    // stays at 6. The fifth take leaves 1, and one shell is built: made is 7 and the count is 2
    // again.
    for (int64_t left = 5; left >= 2; --left) {
        ASSERT_TRUE(pool->take(300, 0).has_value());
        spinFor(0.02);
        EXPECT_EQ(pool->count(), left);
        EXPECT_EQ(pool->made(), 6);
    }
    ASSERT_TRUE(pool->take(300, 0).has_value());
    ASSERT_TRUE(spinUntil([&] { return pool->count() == 2; }));
    EXPECT_EQ(pool->made(), 7);
}

TEST_F(ShellPoolTest, DrainDropsShellsButKeepsCountersAndWidth) {
    installFactory();
    pool->setTargetSize(2);
    fill(300, 2);
    auto shell = pool->take(300, 0);
    ASSERT_TRUE(shell.has_value());
    ASSERT_TRUE(spinUntil([&] { return pool->count() == 2; }));
    EXPECT_FALSE(pool->take(330, 0).has_value());
    pool->drain();
    EXPECT_EQ(pool->count(), 0);
    // Two shells from the fill and one to replace the shell taken. The miss at 330 adds none,
    // because the loop does not turn between that take and the drain.
    EXPECT_EQ(pool->made(), 3);
    EXPECT_EQ(pool->taken(), 1);
    EXPECT_EQ(pool->misses(), 1);
    EXPECT_EQ(pool->wantedWidth(), 330);
    // The dropped shells' renderers are released, not destroyed.
    EXPECT_EQ(dynamic_cast<ViewRenderer&>(*shell->renderer).destroys(), 0);
    // This miss turns the wanted width back to 300 and starts the building again, so a drained
    // pool can still be used.
    EXPECT_FALSE(pool->take(300, 0).has_value());
    ASSERT_TRUE(spinUntil([&] { return pool->available(300); }));
}

}  // namespace
}  // namespace bw::testing
