#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/RequiredSetup.h"
#include "tests/hosting/HostTestSupport.h"
#include "tests/hosting/UnderDisplay.h"

namespace bw {
namespace {

using test::HostFixture;
using test::runMainUntil;

const auto mainQueue = MainQueueGLib::install();

TEST(WidgetHostDisplay, ScreenScaleIsCachedForOtherThreads) {
    double before = 0;
    std::thread([&] { before = mainScreenScale(); }).join();
    EXPECT_EQ(before, 2);
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    double onMain = mainScreenScale();
    EXPECT_EQ(onMain, 1);  // Xvfb's screen
    double after = 0;
    std::thread([&] { after = mainScreenScale(); }).join();
    EXPECT_EQ(after, onMain);
}

TEST(WidgetHostDisplay, ContainerHoldsTheRendererViewAndReportsItsWindow) {
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    HostFixture fixture;
    GtkWidget* page = gtk_label_new("page");
    g_object_ref_sink(page);
    fixture.renderer->setView(page);
    auto host = fixture.make();
    ASSERT_TRUE(host);
    GtkWidget* container = host->view()->widget();
    ASSERT_TRUE(container);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(container)), page);

    fixture.renderer->post(R"({"type":"ready"})");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    auto visibility = [&] { return HostFixture::logsStarting(*host, "trace:visibility"); };
    host->setVisible(true);  // owner visible, but in no window yet
    ASSERT_TRUE(runMainUntil([&] { return visibility().size() == 1; }));
    EXPECT_EQ(visibility().back(), R"(trace:visibility {"visible":false})");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), container);
    gtk_widget_show_all(window);
    ASSERT_TRUE(runMainUntil([&] { return visibility().size() == 2; }));
    EXPECT_EQ(visibility().back(), R"(trace:visibility {"visible":true})");

    gtk_container_remove(GTK_CONTAINER(window), container);
    ASSERT_TRUE(runMainUntil([&] { return visibility().size() == 3; }));
    EXPECT_EQ(visibility().back(), R"(trace:visibility {"visible":false})");

    host->destroy();
    gtk_widget_destroy(window);
    g_object_unref(page);
}

// Sends the window the state notification the window system would, reading the state GDK holds.
void notifyWindowState(GtkWidget* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
    event->window_state.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
    event->window_state.new_window_state = gdk_window_get_state(gdkWindow);
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "window-state-event", event, &handled);
    gdk_event_free(event);
}

// A window shown iconified has GDK's iconified state at once (no window manager clears it before the
// main loop runs), while GTK calls the window visible: the two sources of the report disagree.
TEST(WidgetHostDisplay, ContainerFollowsTheWindowUntilItsStateIsNotifiedThenTheState) {
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    auto container = WidgetContainerView::make(100, 50);
    ASSERT_TRUE(container->widget());
    std::vector<bool> reports;
    container->setOnWindowChange([&](bool visible) { reports.push_back(visible); });
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), container->widget());
    EXPECT_EQ(reports, std::vector<bool>{false});  // in a window that is not shown

    gtk_window_iconify(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(window));
    ASSERT_TRUE(state & GDK_WINDOW_STATE_ICONIFIED);
    container->movedToWindow();
    EXPECT_FALSE(container->occlusionTrusted());
    EXPECT_EQ(reports.back(), true);  // no notification yet: the window's visibility holds

    notifyWindowState(window);
    EXPECT_TRUE(container->occlusionTrusted());
    EXPECT_EQ(reports.back(), false);  // from now on the state holds, though GTK says visible
    EXPECT_TRUE(gtk_widget_get_visible(window));

    // Moving windows re-arms: trust starts over.
    g_object_ref(container->widget());
    gtk_container_remove(GTK_CONTAINER(window), container->widget());
    EXPECT_EQ(reports.back(), false);
    EXPECT_FALSE(container->occlusionTrusted());
    size_t before = reports.size();
    notifyWindowState(window);  // the old window is no longer observed
    EXPECT_EQ(reports.size(), before);
    gtk_container_add(GTK_CONTAINER(window), container->widget());
    g_object_unref(container->widget());
    EXPECT_FALSE(container->occlusionTrusted());
    EXPECT_EQ(reports.back(), true);

    container->setOnWindowChange(nullptr);
    gtk_widget_destroy(window);
    test::runMainPending();
}

}  // namespace
}  // namespace bw
