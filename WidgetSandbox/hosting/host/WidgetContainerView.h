// The view a widget host hands the application: one child (the renderer's view) sized to the
// container's allocation and clipped to it, and a report of whether the widget can be seen.
//
// Threads: made on any thread; its GTK widget is made and touched only on the main thread (a
// container made elsewhere builds it through the main queue). Without a display there is no GTK
// widget at all and the container only reports "not in a window".
#pragma once

#include <functional>
#include <memory>
#include <mutex>

typedef struct _GtkWidget GtkWidget;

namespace bw {

class WidgetContainerView final : public std::enable_shared_from_this<WidgetContainerView> {
    struct Token {};

public:
    using WindowChange = std::function<void(bool visible)>;

    static std::shared_ptr<WidgetContainerView> make(double width, double height);
    WidgetContainerView(Token, double width, double height);
    ~WidgetContainerView();
    WidgetContainerView(const WidgetContainerView&) = delete;
    WidgetContainerView& operator=(const WidgetContainerView&) = delete;

    // Main thread only; nullptr until built, or without a display.
    GtkWidget* widget() const { return widget_; }
    // Places `child` as the one child (main thread, or marshalled there).
    void setChild(GtkWidget* child);

    void setOnWindowChange(WindowChange callback);
    // Whether the window's state reports may be believed (main thread).
    bool occlusionTrusted() const { return occlusionTrusted_; }

    // Re-arms the window observation and reports; GTK calls it when the container changes windows.
    void movedToWindow();

private:
    void build();
    void report();
    void watchWindow(GtkWidget* toplevel);
    void unwatchWindow();
    static void onHierarchyChanged(GtkWidget* widget, GtkWidget* previous, void* data);
    static int onWindowState(GtkWidget* window, void* event, void* data);
    static int onVisibilityNotify(GtkWidget* window, void* event, void* data);

    const double width_;
    const double height_;
    GtkWidget* widget_ = nullptr;
    GtkWidget* watchedWindow_ = nullptr;
    unsigned long windowStateHandler_ = 0;
    unsigned long visibilityHandler_ = 0;
    bool occlusionTrusted_ = false;
    // What the window system last said of the watched window: other windows cover all of it.
    bool fullyObscured_ = false;
    std::mutex callbackLock_;
    WindowChange onWindowChange_;
};

// The backing scale of the primary monitor: read on the main thread and cached for every other
// thread; 2 before the first main-thread read and when there is no display.
double mainScreenScale();

}  // namespace bw
