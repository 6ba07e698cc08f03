// bw-modelview FILE: imports a model through the sandboxed Orrery service and shows it on the stage in
// a window. Drag to orbit, shift-drag to pan, scroll or pinch to zoom, double-click to reset;
// "l" cycles the light rigs, "d" switches the dark appearance.
#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "modelpreview/ModelPreviewFormat.h"
#include "modelpreview/client/ModelPreviewRemote.h"
#include "modelpreview/viewer/ModelPreviewStage.h"
#include "modelpreview/viewer/ViewerRenderer.h"

namespace {

// Holds all the state of the window, and the GTK callbacks below get its address. The window opens
// empty while the import runs; the answer is carried to the main loop, where showModel builds the
// orbit and the stage. From then on the input handlers change the orbit or the light, and
// changed() hands the orbit to the stage and queues a redraw. Until then the orbit and the stage
// are empty, so handlers test them before use. The renderer is made and released apart from these,
// because its life follows the GL context.
struct Viewer {
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    GtkWidget* message = nullptr;  // over the view, when it cannot show the model
    std::shared_ptr<const bw::ModelPreviewModel> model;
    std::optional<bw::ModelPreviewOrbit> orbit;
    std::unique_ptr<bw::ModelPreviewStage> stage;
    std::unique_ptr<bw::ViewerRenderer> renderer;
    bw::ModelPreviewLighting lighting = bw::ModelPreviewLighting::studio;
    bool dark = false;
    // The offsets of the last drag event, measured from where the drag began.
    double lastDragX = 0, lastDragY = 0;
    // The scale of the last pinch event, where 1 is the scale at the start of the gesture.
    double lastZoom = 1;
    bool panning = false;

    // Width over height of the view, 800 by 600 giving about 1.33. A view with no height yet gives
    // 1, which avoids a division by zero.
    float aspect() const {
        const int h = gtk_widget_get_allocated_height(area);
        return h > 0 ? float(gtk_widget_get_allocated_width(area)) / float(h) : 1;
    }
    // Drawing is left to the next frame, so several changes before it cost one redraw.
    void changed() {
        if (stage && orbit) stage->apply(*orbit);
        gtk_widget_queue_draw(area);
    }
};

// The order matters: the orbit is sized from the model's radius, and the stage is built from both.
// The aspect is read now because resizes before this point had no orbit to refit.
void showModel(Viewer& viewer, std::shared_ptr<const bw::ModelPreviewModel> model) {
    viewer.model = std::move(model);
    viewer.orbit.emplace(viewer.model->radius(), 35, viewer.aspect());
    viewer.stage = std::make_unique<bw::ModelPreviewStage>(*viewer.model, *viewer.orbit, viewer.lighting, viewer.dark);
    viewer.changed();
}

gboolean render(GtkGLArea* area, GdkGLContext*, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    // Allocated sizes are in logical pixels, while GL draws in device pixels: 800 by 600 at scale
    // 2 is drawn as 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
    // Made here because GtkGLArea has its context current during this signal. If make() gives
    // nothing, the next draw tries again.
    if (!viewer.renderer) viewer.renderer = bw::ViewerRenderer::make();
    if (viewer.renderer && viewer.stage) {
        const auto drawn = viewer.renderer->render(viewer.stage->scene(), *viewer.stage->cameraNode(), width, height);
        // A frame that would cost too much shows the backdrop and says why over it.
        if (drawn) {
            // Takes down the message an earlier frame may have left.
            gtk_widget_hide(viewer.message);
        } else {
            gtk_label_set_text(GTK_LABEL(viewer.message), std::string(bw::describe(drawn.error())).c_str());
            gtk_widget_show(viewer.message);
        }
    } else {
        // With no stage yet, or no renderer, the view is cleared to transparent.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    return TRUE;
}

// The handler runs before GTK's own one drops the context. The context has to be current, or the
// renderer's GL objects could not be deleted from it. A view realized again gets a new renderer at
// its next draw.
void unrealize(GtkWidget* area, gpointer data) {
    gtk_gl_area_make_current(GTK_GL_AREA(area));
    static_cast<Viewer*>(data)->renderer.reset();  // its GL objects go with the context
}

// GTK has stored the new allocation by the time this runs, so aspect() already sees the new size.
void resized(GtkWidget*, GdkRectangle*, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    if (!viewer.orbit) return;
    viewer.orbit->refit(viewer.aspect());
    viewer.changed();
}

void dragBegin(GtkGestureDrag* gesture, double, double, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    viewer.lastDragX = viewer.lastDragY = 0;
    GdkModifierType state{};
    gtk_get_current_event_state(&state);
    // Decided once as the drag begins, so pressing or letting go of shift midway does not change
    // what the drag does.
    viewer.panning = (state & GDK_SHIFT_MASK) != 0;
    (void)gesture;
}

void dragUpdate(GtkGestureDrag*, double x, double y, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    if (!viewer.orbit) return;
    // GTK gives the offset from the start of the drag, but the orbit takes steps: offsets of 10
    // and then 25 become steps of 10 and 15.
    const float dx = float(x - viewer.lastDragX), dy = float(y - viewer.lastDragY);
    viewer.lastDragX = x;
    viewer.lastDragY = y;
    if (viewer.panning) {
        // Screen y grows downwards; the orbit's up does not.
        viewer.orbit->pan(dx, -dy, float(gtk_widget_get_allocated_height(viewer.area)));
    } else {
        viewer.orbit->rotate(dx, dy);
    }
    viewer.changed();
}

gboolean scrolled(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    if (!viewer.orbit) return FALSE;
    double dy = 0;
    if (event->direction == GDK_SCROLL_UP) dy = -1;
    if (event->direction == GDK_SCROLL_DOWN) dy = 1;
    if (event->direction == GDK_SCROLL_SMOOTH) gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), nullptr, &dy);
    // One notch up has dy -1 and gives a factor of 1.1; one notch down gives 1/1.1, about 0.91, so
    // the two cancel out. Smooth scrolling gives fractions of a notch in the same way.
    viewer.orbit->zoom(float(std::pow(1.1, -dy)));
    viewer.changed();
    return TRUE;
}

void pinchBegin(GtkGesture*, GdkEventSequence*, gpointer data) { static_cast<Viewer*>(data)->lastZoom = 1; }

void pinched(GtkGestureZoom*, double scale, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    // Written as a negation so that NaN is turned away too. It also keeps lastZoom above zero, as
    // the next event divides by it.
    if (!viewer.orbit || !(scale > 0)) return;
    // The gesture's scale counts from its start, so only the change is applied: scales of 1.2 and
    // then 1.5 give factors of 1.2 and 1.25, which multiply to 1.5.
    viewer.orbit->zoom(float(scale / viewer.lastZoom));
    viewer.lastZoom = scale;
    viewer.changed();
}

gboolean pressed(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    if (event->type == GDK_2BUTTON_PRESS && viewer.orbit) {
        viewer.orbit->reset();
        viewer.changed();
    }
    // The press is never claimed, so other handlers still get it.
    return FALSE;
}

gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    if (!viewer.stage) return FALSE;
    // Matches the lower-case letters only; with shift or caps lock GTK reports another key value.
    // A key that is neither leaves before the stage is touched.
    if (event->keyval == GDK_KEY_l) viewer.lighting = bw::ModelPreviewLightings::next(viewer.lighting);
    else if (event->keyval == GDK_KEY_d) viewer.dark = !viewer.dark;
    else return FALSE;
    viewer.stage->update(viewer.lighting, viewer.dark);
    viewer.changed();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    // Takes GTK's own options out of argv, so the arguments are counted after it.
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bw-modelview MODEL-FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    const auto extension = bw::ModelPreviewFormat::fileExtension(std::filesystem::path(path).filename().string(), std::nullopt);
    if (!extension) {
        std::fprintf(stderr, "bw-modelview: %s is not a model file this viewer takes\n", path.c_str());
        return 2;
    }

    Viewer viewer;
    viewer.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(viewer.window), std::filesystem::path(path).filename().c_str());
    gtk_window_set_default_size(GTK_WINDOW(viewer.window), 800, 600);
    viewer.area = gtk_gl_area_new();
    gtk_gl_area_set_required_version(GTK_GL_AREA(viewer.area), 3, 3);
    gtk_gl_area_set_has_depth_buffer(GTK_GL_AREA(viewer.area), TRUE);
    gtk_gl_area_set_has_alpha(GTK_GL_AREA(viewer.area), TRUE);
    // A widget gets only the kinds of event in its mask, and without these the scroll, button and
    // key handlers would stay silent.
    gtk_widget_add_events(viewer.area, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
    gtk_widget_set_can_focus(viewer.area, TRUE);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), viewer.area);
    viewer.message = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(viewer.message), TRUE);
    gtk_widget_set_halign(viewer.message, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(viewer.message, GTK_ALIGN_CENTER);
    // Keeps gtk_widget_show_all below from showing the empty label; render shows it when a frame
    // fails.
    gtk_widget_set_no_show_all(viewer.message, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), viewer.message);
    gtk_container_add(GTK_CONTAINER(viewer.window), overlay);
    g_signal_connect(viewer.area, "render", G_CALLBACK(render), &viewer);
    g_signal_connect(viewer.area, "unrealize", G_CALLBACK(unrealize), &viewer);
    g_signal_connect(viewer.area, "size-allocate", G_CALLBACK(resized), &viewer);
    g_signal_connect(viewer.area, "scroll-event", G_CALLBACK(scrolled), &viewer);
    g_signal_connect(viewer.area, "button-press-event", G_CALLBACK(pressed), &viewer);
    g_signal_connect(viewer.area, "key-press-event", G_CALLBACK(keyPressed), &viewer);
    GtkGesture* drag = gtk_gesture_drag_new(viewer.area);
    g_signal_connect(drag, "drag-begin", G_CALLBACK(dragBegin), &viewer);
    g_signal_connect(drag, "drag-update", G_CALLBACK(dragUpdate), &viewer);
    GtkGesture* pinch = gtk_gesture_zoom_new(viewer.area);
    g_signal_connect(pinch, "begin", G_CALLBACK(pinchBegin), &viewer);
    g_signal_connect(pinch, "scale-changed", G_CALLBACK(pinched), &viewer);
    g_signal_connect(viewer.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(viewer.window);
    // Key events go to the focused widget, so "l" and "d" work without a click first.
    gtk_widget_grab_focus(viewer.area);

    // The import answers on the client's queue; the model goes to the window on the main thread.
    struct Delivery {
        Viewer* viewer;
        std::string path;
        bw::ModelPreviewRemote::Result result;
    };
    // The callback touches no widget. It only packs the answer and posts it with g_idle_add, which
    // may be called from another thread.
    bw::ModelPreviewRemote::shared()->importModel(path, *extension, [&viewer, path](bw::ModelPreviewRemote::Result result) {
        g_idle_add(
            [](gpointer data) -> gboolean {
                // Takes back the Delivery allocated with the idle call, so each return below frees
                // it.
                std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
                const auto limits = bw::ModelPreviewLimits::standard();
                if (!delivery->result) {
                    const auto& error = delivery->result.error();
                    std::fprintf(stderr, "bw-modelview: %s: import failed (%d %s)\n", delivery->path.c_str(),
                                 int(error.kind), error.text.c_str());
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                }
                auto payload = bw::ModelPreviewPayload::decode(delivery->result->bytes(), limits);
                // A failed decode is turned into make()'s kind of error, so one test handles both.
                auto model = payload ? bw::ModelPreviewModel::make(*payload, limits)
                                     : bw::unexpected(bw::ModelPreviewPayloadError::malformed);
                if (!model) {
                    std::fprintf(stderr, "bw-modelview: %s: the payload is not valid\n", delivery->path.c_str());
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                }
                showModel(*delivery->viewer, *model);
                return G_SOURCE_REMOVE;
            },
            new Delivery{&viewer, path, std::move(result)});
    });
    gtk_main();
    return 0;
}
