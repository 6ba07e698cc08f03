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

// The renderer's view belongs to the renderer, which may hand it to the next widget: a container
// that ends (its host let go without taking the view back first) leaves the view alive and free.
TEST(WidgetHostDisplay, AContainerThatEndsLeavesItsViewToTheRenderer) {
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    GtkWidget* view = gtk_label_new("page");
    g_object_ref_sink(view);
    bool destroyed = false;
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                     &destroyed);
    auto container = WidgetContainerView::make(100, 50);
    container->setChild(view);
    ASSERT_EQ(gtk_widget_get_parent(view), container->widget());
    container.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(gtk_widget_get_parent(view), nullptr);
    g_signal_handlers_disconnect_by_data(view, &destroyed);
    g_object_unref(view);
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

// A window that other windows cover whole cannot be seen, though it is shown and not iconified; one
// they cover in part can. Each placement of the covering window is told by the window system.
TEST(WidgetHostDisplay, ContainerInAWindowCoveredWholeIsNotVisible) {
    BW_SKIP_UNLESS_SET_UP(test::gtkReady(), "a virtual display (xvfb)");
    auto container = WidgetContainerView::make(100, 50);
    ASSERT_TRUE(container->widget());
    std::vector<bool> reports;
    container->setOnWindowChange([&](bool visible) { reports.push_back(visible); });
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    gtk_container_add(GTK_CONTAINER(window), container->widget());
    gtk_widget_show_all(window);
    ASSERT_TRUE(runMainUntil([&] { return container->occlusionTrusted() && reports.back(); }));

    struct Placement {
        const char* name;
        int x, y;
        bool visible;
    };
    const Placement placements[] = {
        {"covered whole", 0, 0, false},
        {"covered in part", 150, 50, true},
        {"covered whole again", 0, 0, false},
    };
    GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(cover), 400, 300);
    for (const auto& placement : placements) {
        const size_t before = reports.size();
        gtk_window_move(GTK_WINDOW(cover), placement.x, placement.y);
        gtk_widget_show(cover);
        ASSERT_TRUE(runMainUntil([&] { return reports.size() > before && reports.back() == placement.visible; }))
            << placement.name;
        EXPECT_TRUE(gtk_widget_get_visible(window)) << placement.name;
    }
    // Uncovered: visible again.
    gtk_widget_hide(cover);
    ASSERT_TRUE(runMainUntil([&] { return reports.back(); }));

    container->setOnWindowChange(nullptr);
    gtk_widget_destroy(cover);
    gtk_widget_destroy(window);
    test::runMainPending();
}

}  // namespace
}  // namespace bw
