#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace bw
