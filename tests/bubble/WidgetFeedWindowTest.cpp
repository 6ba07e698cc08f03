// Fifty real widgets (local engines, the trusted validator, web views from a renderer pool) in a
// scrolling chat column in a window, scrolled from the top to the bottom and back a screen at a
// time: live web views never exceed the feed's budget, every widget on screen is live, every widget
// seen and scrolled away shows its snapshot or its live view, and at the end the live hosts are
// those the feed keeps. The same with the widgets booting in the background, as the example chat
// client runs them: hosts on the preparer's queues, adopted when they come on screen, dropped from
// there, and every web view back in its pool at the end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/renderer/PooledRenderer.h"
#include "tests/RequiredSetup.h"
#include "tests/bubble/FeedWindow.h"
#include "tests/hosting/MainLoop.h"
#include "tests/hosting/UnderDisplay.h"

namespace bw {
namespace {

const auto mainQueue = MainQueueGLib::install();

constexpr int widgetCount = 50;
constexpr double viewportHeight = 400;

std::string widgetHtml(int index) {
    if (index % 3 == 0) return test::feedCounterWidget;
    return test::feedBlockWidget(index, index % 3 == 1 ? 80 : 140);
}

// Turns the main loop until `done` holds, checking `each` after every pass; false after `seconds`.
bool spinUntil(const std::function<bool()>& done, const std::function<void()>& each, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        each();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
}

class WidgetFeedWindow : public ::testing::TestWithParam<bool> {};

TEST_P(WidgetFeedWindow, ScrollingFiftyWidgetsKeepsLiveViewsWithinBudget) {
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    ASSERT_FALSE(resources->refusal()) << *resources->refusal();
    test::FeedRenderers renderers(resources, GetParam());
    // Web views of widgets: those lent, less those waiting in shells for a widget.
    auto widgetViews = [&] { return PooledRenderer::lent() - renderers.idleShells(); };

    auto feed = WidgetFeed::make();
    // The planner never drops for budget within its reach (here half a screen either side, at any
    // speed): the budget covers the most seats of at least 90 points that two screens can touch.
    feed->policy.liveBudget = 10;
    feed->policy.keepScreens = 1;
    feed->policy.dropHysteresis = 0.5;
    feed->policy.prefetchScreens = 0.5;
    feed->policy.maxPrefetchScreens = 0.5;
    feed->policy.behindScreens = 0.5;
    const auto budget = feed->policy.liveBudget;

    test::FeedWindow window(renderers, feed, widgetCount, widgetHtml, 400, static_cast<int>(viewportHeight));
    auto* column = window.column();

    std::int64_t peak = 0;
    auto watch = [&] { peak = std::max(peak, widgetViews()); };
    std::set<std::size_t> seen;
    auto onScreen = [&](std::size_t i) {
        const auto view = column->viewport();
        const auto seat = column->seatRect(i);
        return seat.maxY() > view.minY() && seat.minY() < view.maxY();
    };
    // On screen: live with content. Seen before and off screen: its picture, its snapshot taken.
    auto settled = [&] {
        if (column->viewport().height < viewportHeight / 2) return false;
        for (std::size_t i = 0; i < column->size(); ++i) {
            const auto& bubble = column->bubble(i);
            if (onScreen(i)) {
                if (!bubble->host() || !bubble->hostHasContent() || column->shows(i) != BubbleColumn::Shows::live)
                    return false;
            } else if (seen.count(i)) {
                if (!bubble->snapshot()) return false;
                const auto expected = bubble->host() && bubble->hostHasContent() ? BubbleColumn::Shows::live
                                                                                 : BubbleColumn::Shows::snapshot;
                if (column->shows(i) != expected) return false;
            }
        }
        return true;
    };
    // What keeps a column from settling, for failure messages.
    auto unsettled = [&] {
        std::string text = "viewport " + std::to_string(column->viewport().y) + "+" +
                           std::to_string(column->viewport().height) + ":";
        for (std::size_t i = 0; i < column->size(); ++i) {
            const auto& bubble = column->bubble(i);
            if (!onScreen(i) && !seen.count(i)) continue;
            text += " [" + std::to_string(i) + (onScreen(i) ? " on" : " off") + " host " +
                    std::to_string(bubble->host() != nullptr) + " content " + std::to_string(bubble->hostHasContent()) +
                    " snapshot " + std::to_string(bubble->snapshot() != nullptr) + " shows " +
                    std::to_string(int(column->shows(i)));
            if (auto adapter = std::dynamic_pointer_cast<WidgetHostAdapter>(bubble->host());
                adapter && !bubble->hostHasContent()) {
                const auto d = adapter->host()->diagnostics();
                text += " ready " + std::to_string(d.rendererReadyMs.has_value()) + " loaded " +
                        std::to_string(d.loaded) + " rendered " + std::to_string(d.rendered) + " nodes " +
                        std::to_string(d.nodes) + " dead " + d.dead.value_or("-");
                for (const auto& [code, diag] : d.diags) text += " diag " + code + ":" + diag.details.front();
            }
            text += "]";
        }
        return text;
    };
    auto settle = [&](double y) {
        column->scrollTo(y);
        ASSERT_TRUE(spinUntil(settled, watch)) << "scrolled to " << y << "; " << unsettled();
        for (std::size_t i = 0; i < column->size(); ++i)
            if (onScreen(i)) seen.insert(i);
    };

    settle(0);
    const double bottom = column->contentHeight() - column->viewport().height;
    ASSERT_GT(bottom, 10 * viewportHeight);
    for (double y = viewportHeight; y < bottom; y += viewportHeight) ASSERT_NO_FATAL_FAILURE(settle(y));
    ASSERT_NO_FATAL_FAILURE(settle(bottom));
    for (double y = bottom - viewportHeight; y > 0; y -= viewportHeight) ASSERT_NO_FATAL_FAILURE(settle(y));
    ASSERT_NO_FATAL_FAILURE(settle(0));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(widgetCount));
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, budget);

    // Back at the top: exactly the hosts the feed keeps are live, within budget.
    ASSERT_TRUE(spinUntil([&] { return feed->liveCount() <= budget; }, watch));
    std::int64_t hosts = 0;
    for (std::size_t i = 0; i < column->size(); ++i) hosts += column->bubble(i)->host() ? 1 : 0;
    EXPECT_EQ(feed->liveCount(), hosts);
    // A background boot not yet adopted has a web view but is no bubble's host yet.
    if (GetParam())
        EXPECT_GE(widgetViews(), hosts);
    else
        EXPECT_EQ(widgetViews(), hosts);

    window.closeColumn();
    // Hosts on the preparer's queues end there, then give their web views back on the main queue.
    ASSERT_TRUE(spinUntil([&] { return widgetViews() == 0; }, [] {})) << widgetViews();
    renderers.pool().drain();
    test::runMainPending();
}

INSTANTIATE_TEST_SUITE_P(Hosts, WidgetFeedWindow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("BootingInTheBackground") : std::string("MadeOnTheMainThread");
                         });

}  // namespace
}  // namespace bw
