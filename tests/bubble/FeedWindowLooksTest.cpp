// What a person sees in the chat window: real widgets in a column on a virtual display, read back
// from the display. Widgets whose text is dark must show it against a light bubble (the pages are
// transparent; without a compositing manager their transparent parts once showed black).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "tests/RequiredSetup.h"
#include "tests/bubble/FeedWindow.h"
#include "tests/hosting/UnderDisplay.h"

namespace bw {
namespace {

const auto looksMainQueue = MainQueueGLib::install();

double luminance(const guchar* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

// The seat's commonest luminance (its background) and its darkest, as shown on the display.
struct SeatShades {
    double background = 0;
    double darkest = 255;
};

SeatShades shadesOf(GtkWidget* window, const FeedRect& seat) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdkWindow, static_cast<int>(seat.x), static_cast<int>(seat.y),
                                                 static_cast<int>(seat.width), static_cast<int>(seat.height));
    SeatShades shades;
    if (!shot) return shades;
    std::map<int, int> counts;
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const double l = luminance(pixels + y * stride + x * channels);
            ++counts[static_cast<int>(l)];
            shades.darkest = std::min(shades.darkest, l);
        }
    shades.background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                        })->first;
    g_object_unref(shot);
    return shades;
}

bool spinUntil(const std::function<bool()>& done, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

TEST(FeedWindowLooks, DarkTextOfLiveWidgetsShowsOnALightBubble) {
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    ASSERT_FALSE(resources->refusal()) << *resources->refusal();
    test::FeedRenderers renderers(resources);
    auto feed = WidgetFeed::make();

    // The counter's count, a checklist's items: dark text on the page's transparent background.
    const std::string widgets[] = {test::feedCounterWidget,
                                   "<b>Trip checklist</b><ul><li>Tickets</li><li>Passport</li></ul>"};
    test::FeedWindow window(renderers, feed, 2, [&](int i) { return widgets[i]; }, 400, 500);
    auto* column = window.column();
    auto live = [&] {
        for (std::size_t i = 0; i < column->size(); ++i)
            if (!column->bubble(i)->hostHasContent() || column->shows(i) != BubbleColumn::Shows::live) return false;
        return true;
    };
    ASSERT_TRUE(spinUntil(live)) << "the widgets never showed live";

    for (std::size_t i = 0; i < column->size(); ++i) {
        SCOPED_TRACE("widget " + std::to_string(i));
        SeatShades shades;
        // Painting follows content by a frame or two: wait until the text is on the display.
        const bool readable = spinUntil([&] {
            shades = shadesOf(window.window(), column->seatRect(i));
            return shades.background - shades.darkest > 120;
        });
        EXPECT_TRUE(readable) << "background " << shades.background << ", darkest " << shades.darkest;
        EXPECT_GT(shades.background, 200) << "the bubble is not light";
    }
}

}  // namespace
}  // namespace bw
