#include "WidgetSandbox/hosting/host/WidgetContainerView.h"

#include <gtk/gtk.h>

#include "platform/MainQueue.h"

namespace bw {

namespace {
bool hasDisplay() { return gdk_display_get_default() != nullptr; }

// What the container's GTK signals refer to: the container weakly.
struct SignalTarget {
    std::weak_ptr<WidgetContainerView> view;
};
}  // namespace

std::shared_ptr<WidgetContainerView> WidgetContainerView::make(double width, double height) {
    auto view = std::make_shared<WidgetContainerView>(Token{}, width, height);
    if (isMainThread())
        view->build();
    else
        MainQueue::shared()->async([view] { view->build(); });
    return view;
}

WidgetContainerView::WidgetContainerView(Token, double width, double height) : width_(width), height_(height) {}

WidgetContainerView::~WidgetContainerView() {
    GtkWidget* widget = widget_;
    GtkWidget* window = watchedWindow_;
    unsigned long handler = windowStateHandler_;
    unsigned long visibility = visibilityHandler_;
    if (!widget) return;
    auto release = [widget, window, handler, visibility] {
        // A window destroyed meanwhile has dropped its handlers already.
        for (unsigned long id : {handler, visibility})
            if (window && id && g_signal_handler_is_connected(window, id)) g_signal_handler_disconnect(window, id);
        if (window) g_object_unref(window);
        // The renderer's view belongs to its renderer (which may hand it to another widget): a
        // container that ends would end its child with it.
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) gtk_container_remove(GTK_CONTAINER(widget), child);
        g_object_unref(widget);
    };
    if (isMainThread())
        release();
    else
        MainQueue::shared()->async(release);
}

void WidgetContainerView::build() {
    if (widget_ || !hasDisplay()) return;
    // An event box has a window of its own, so its child is clipped to the allocation, and it
    // gives its one child the whole allocation.
    widget_ = gtk_event_box_new();
    g_object_ref_sink(widget_);
    gtk_widget_set_size_request(widget_, int(width_), int(height_));
    g_signal_connect_data(widget_, "hierarchy-changed", G_CALLBACK(onHierarchyChanged),
                          new SignalTarget{weak_from_this()},
                          [](gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); }, GConnectFlags(0));
    gtk_widget_show(widget_);
}

void WidgetContainerView::setChild(GtkWidget* child) {
    if (!child) return;
    auto place = [weak = weak_from_this(), child] {
        auto self = weak.lock();
        if (!self || !self->widget_) return;
        if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(self->widget_))) gtk_container_remove(GTK_CONTAINER(self->widget_), old);
        if (GtkWidget* parent = gtk_widget_get_parent(child)) gtk_container_remove(GTK_CONTAINER(parent), child);
        // The container is sized by the application; a size the child asked for elsewhere (a pooled
        // view's parking size) would hold the container open beyond it.
        gtk_widget_set_size_request(child, -1, -1);
        gtk_widget_set_hexpand(child, TRUE);
        gtk_widget_set_vexpand(child, TRUE);
        gtk_container_add(GTK_CONTAINER(self->widget_), child);
        gtk_widget_show(child);
    };
    if (isMainThread())
        place();
    else
        MainQueue::shared()->async(place);
}

void WidgetContainerView::setOnWindowChange(WindowChange callback) {
    std::lock_guard lock(callbackLock_);
    onWindowChange_ = std::move(callback);
}

void WidgetContainerView::onHierarchyChanged(GtkWidget*, GtkWidget*, void* data) {
    if (auto view = static_cast<SignalTarget*>(data)->view.lock()) view->movedToWindow();
}

void WidgetContainerView::movedToWindow() {
    if (!widget_) return;
    unwatchWindow();
    occlusionTrusted_ = false;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget_);
    if (toplevel != widget_ && gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel)) watchWindow(toplevel);
    report();
}

// The window's state (iconified, withdrawn) and the window system's visibility notifications (a
// window other windows cover whole) together stand in for occlusion.
void WidgetContainerView::watchWindow(GtkWidget* toplevel) {
    watchedWindow_ = GTK_WIDGET(g_object_ref(toplevel));
    fullyObscured_ = false;
    auto dropTarget = [](gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); };
    windowStateHandler_ = g_signal_connect_data(toplevel, "window-state-event", G_CALLBACK(onWindowState),
                                                new SignalTarget{weak_from_this()}, dropTarget, G_CONNECT_AFTER);
    gtk_widget_add_events(toplevel, GDK_VISIBILITY_NOTIFY_MASK);
    visibilityHandler_ = g_signal_connect_data(toplevel, "visibility-notify-event", G_CALLBACK(onVisibilityNotify),
                                               new SignalTarget{weak_from_this()}, dropTarget, G_CONNECT_AFTER);
}

void WidgetContainerView::unwatchWindow() {
    if (!watchedWindow_) return;
    g_signal_handler_disconnect(watchedWindow_, windowStateHandler_);
    g_signal_handler_disconnect(watchedWindow_, visibilityHandler_);
    g_object_unref(watchedWindow_);
    watchedWindow_ = nullptr;
    windowStateHandler_ = 0;
    visibilityHandler_ = 0;
    fullyObscured_ = false;
}

int WidgetContainerView::onWindowState(GtkWidget*, void*, void* data) {
    if (auto view = static_cast<SignalTarget*>(data)->view.lock()) {
        view->occlusionTrusted_ = true;
        view->report();
    }
    return FALSE;
}

int WidgetContainerView::onVisibilityNotify(GtkWidget*, void* event, void* data) {
    if (auto view = static_cast<SignalTarget*>(data)->view.lock()) {
        view->fullyObscured_ = static_cast<GdkEventVisibility*>(event)->state == GDK_VISIBILITY_FULLY_OBSCURED;
        view->occlusionTrusted_ = true;
        view->report();
    }
    return FALSE;
}

void WidgetContainerView::report() {
    WindowChange callback;
    {
        std::lock_guard lock(callbackLock_);
        callback = onWindowChange_;
    }
    if (!watchedWindow_) {
        if (callback) callback(false);
        return;
    }
    // Iconified, withdrawn or covered whole by other windows, a window cannot be seen.
    GdkWindow* window = gtk_widget_get_window(watchedWindow_);
    bool visible = false;
    if (window) {
        GdkWindowState state = gdk_window_get_state(window);
        visible = gdk_window_is_viewable(window) &&
                  !(state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) && !fullyObscured_;
    }
    if (visible) occlusionTrusted_ = true;
    if (!callback) return;
    if (!occlusionTrusted_) visible = gtk_widget_get_visible(watchedWindow_);
    callback(visible);
}

namespace {
std::mutex scaleLock;
double cachedScale = 2;
}  // namespace

double mainScreenScale() {
    if (!isMainThread()) {
        std::lock_guard lock(scaleLock);
        return cachedScale;
    }
    double scale = 2;
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) scale = gdk_monitor_get_scale_factor(monitor);
    }
    std::lock_guard lock(scaleLock);
    cachedScale = scale;
    return scale;
}

}  // namespace bw
