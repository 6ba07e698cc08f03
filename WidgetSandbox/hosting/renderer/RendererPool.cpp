/*
 * Keeps a stock of loading or loaded renderers and moves each between three states: idle in a
 * vector, resetting in a map, or handed out and no longer tracked. A low-priority main loop
 * source, whose id is observer_, adds one renderer per pass until idle and resetting ones together
 * reach the target. Hosts draw from the back of the vector and give renderers back through a reset
 * that finishes later in a callback. Memory pressure empties both containers and sets a time
 * before which creation and recycling are refused. The counters record what happened and steer
 * nothing.
 */
#include "WidgetSandbox/hosting/renderer/RendererPool.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"
#include "platform/Clock.h"
#include "platform/ThreadCheck.h"

namespace bw {

namespace {

// Stops the process before the increment would overflow, which is undefined for a signed int.
void bump(int& counter) {
    if (counter == std::numeric_limits<int>::max()) {
        std::fprintf(stderr, "renderer pool: counter overflow\n");
        std::abort();
    }
    ++counter;
}

// Undoes the hiding done in makeRenderer(), or the view would stay invisible in its next
// container. Leaving the container drops just the container's reference; the renderer keeps its
// own until its destructor.
void detach(RendererWebView& renderer) {
    GtkWidget* view = renderer.view();
    gtk_widget_set_child_visible(view, TRUE);
    if (GtkWidget* parent = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(parent), view);
}

}  // namespace

RendererPool& RendererPool::shared() {
    // Never deleted, so the pool's destructor does not run at process exit.
    static auto* pool = new RendererPool(RendererEnvironment::shared(), SandboxResources::shared()->rendererBundle());
    return *pool;
}

RendererPool::RendererPool(std::shared_ptr<RendererEnvironment> environment, std::string bundle)
    : rendererBundle(std::move(bundle)), environment_(std::move(environment)) {
    g_weak_ref_init(&parking_, nullptr);
}

RendererPool::~RendererPool() {
    *alive_ = false;
    // Goes first because it removes the main loop source and destroys the renderers while the
    // members their callbacks use still exist.
    drain();
    pressureWatch_.reset();
    g_weak_ref_clear(&parking_);
}

void RendererPool::setParkingView(GtkWidget* view) { g_weak_ref_set(&parking_, view); }

GtkWidget* RendererPool::parkingView() const {
    auto* view = static_cast<GtkWidget*>(g_weak_ref_get(const_cast<GWeakRef*>(&parking_)));
    // g_weak_ref_get() returned a new strong reference, or null once the widget is gone. Dropping
    // it at once leaves a pointer that holds good only while somebody else owns the widget.
    if (view) g_object_unref(view);  // the caller borrows it, on the main thread
    return view;
}

void RendererPool::setTargetSize(int size) {
    checkOnMainThread("RendererPool");
    targetSize_ = size;
    trimIdle();
    startRefill();
}

void RendererPool::makeRenderer() {
    double started = mediaTime();
    auto renderer = RendererWebView::make(rendererBundle, theme, environment_);
    GtkWidget* view = renderer->view();
    // Sized before it is parked and loaded, so the page is laid out at the widget's width from the
    // start.
    gtk_widget_set_size_request(view, static_cast<int>(width), viewHeight);
    if (GtkWidget* parking = parkingView()) {
        if (GTK_IS_FIXED(parking)) {
            gtk_fixed_put(GTK_FIXED(parking), view, 0, 0);
        } else {
            gtk_container_add(GTK_CONTAINER(parking), view);
        }
        // Sized by the parking view but never drawn there: a web view drawn while its page loads
        // blocks the main thread until its web process paints (up to half a second).
        gtk_widget_set_child_visible(view, FALSE);
        gtk_widget_show(view);
    }
    renderer->load();
    // Joins the idle ones while its page is still loading, so count() includes renderers that are
    // not ready and take() may hand one out.
    idle_.push_back(std::move(renderer));
    bump(created_);
    WidgetWarmup::reportCreation("renderer-create", started);
}

void RendererPool::trimIdle() {
    // Recycling may fill the pool beyond the target, up to twice its size: with a target of 3 and
    // 8 idle renderers, the two newest go and 6 stay. The signed long arithmetic avoids comparing
    // an unsigned size with an int.
    while (static_cast<long>(idle_.size()) > 2L * targetSize_) {
        auto newest = std::move(idle_.back());
        idle_.pop_back();
        newest->destroy();
    }
    if (targetSize_ <= 0) drain();
}

void RendererPool::startRefill() {
    if (targetSize_ > 0 && !pressureInstalled_) {
        pressureInstalled_ = true;
        // Ended by the destructor, so the pool outlives every call.
        pressureWatch_ = std::make_unique<MemoryPressureWatch>([this](bool) { handleMemoryPressure(); });
    }
    if (mediaTime() < pressureUntil_) return;
    // Renderers being reset count as stock, since they are expected back; otherwise a new one
    // would be made for each of them.
    if (static_cast<long>(idle_.size() + resetting_.size()) >= targetSize_) return;
    if (observer_) return;
    installObserver(false);
}

void RendererPool::installObserver(bool afterPause) {
    struct Ticket {
        RendererPool* pool;
        std::weak_ptr<bool> alive;
    };
    // The source owns the ticket and frees it through the destroy notify, whether it ends by
    // itself or through stopObserver(). The weak pointer lets a callback notice that the pool is
    // gone before it touches it.
    auto* ticket = new Ticket{this, alive_};
    auto destroy = [](gpointer data) { delete static_cast<Ticket*>(data); };
    if (afterPause) {
        observer_ = g_timeout_add_full(
            G_PRIORITY_LOW, heldBackPauseMs,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Ticket*>(data);
                if (t->alive.expired()) return G_SOURCE_REMOVE;
                // This timeout ends on return, so its id is given up before installObserver()
                // stores that of the idle source.
                t->pool->observer_ = 0;
                t->pool->installObserver(false);
                return G_SOURCE_REMOVE;
            },
            ticket, destroy);
        return;
    }
    observer_ = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Ticket*>(data);
            if (t->alive.expired()) return G_SOURCE_REMOVE;
            return t->pool->refillTick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        ticket, destroy);
}

// One pass while the main loop is idle; answers whether the idle source stays.
bool RendererPool::refillTick() {
    if (static_cast<long>(idle_.size() + resetting_.size()) < targetSize_) {
        // An empty canRefill counts as a refusal, the same as one that answers false.
        if (canRefill && canRefill()) {
            makeRenderer();
            return true;
        }
        // Held back: the observer stays, but looks again after a pause instead of spinning the loop.
        installObserver(true);
        // Removes the idle source while observer_ already holds the id of the pause timer, so
        // isFilling() stays true and startRefill() adds no second source.
        return false;
    }
    // GLib removes the source on the false answer; an id kept here would make stopObserver()
    // remove a source that no longer exists.
    observer_ = 0;
    return false;
}

void RendererPool::stopObserver() {
    if (observer_) g_source_remove(observer_);
    observer_ = 0;
}

void RendererPool::handleMemoryPressure() {
    checkOnMainThread("RendererPool");
    // Set before the drain so that nothing refills in between. No timer marks the end of the
    // pause: refilling resumes with the next setTargetSize(), prewarm() or take() after it.
    pressureUntil_ = mediaTime() + pressureBackOffSeconds;
    drain();
}

void RendererPool::prewarm(int wanted) {
    checkOnMainThread("RendererPool");
    // Raises the target but never lowers it, so a smaller request leaves a larger standing target
    // alone.
    if (wanted > targetSize_) targetSize_ = wanted;
    trimIdle();
    startRefill();
    if (mediaTime() < pressureUntil_) return;
    while (static_cast<long>(idle_.size() + resetting_.size()) < wanted) makeRenderer();
}

std::shared_ptr<RendererWebView> RendererPool::take() {
    checkOnMainThread("RendererPool");
    bump(taken_);
    // Clears unusable renderers from the back, where the next one is taken. Others deeper in the
    // vector stay until they come to the back.
    while (!idle_.empty() && !idle_.back()->isUsable()) {
        auto dead = std::move(idle_.back());
        idle_.pop_back();
        dead->destroy();
    }
    std::shared_ptr<RendererWebView> renderer;
    if (!idle_.empty()) {
        renderer = std::move(idle_.back());
        idle_.pop_back();
        bump(hits_);
        detach(*renderer);
    }
    startRefill();
    // Null when nothing usable was idle; the caller then has to make its own renderer.
    return renderer;
}

void RendererPool::recycle(std::shared_ptr<RendererWebView> renderer) {
    checkOnMainThread("RendererPool");
    if (!renderer) return;
    // With a target of 2, a renderer is accepted while fewer than 4 are idle or resetting. One
    // that is turned away is destroyed here, so the caller must not use it after this call.
    const bool room = targetSize_ > 0 && mediaTime() >= pressureUntil_ && renderer->isUsable() &&
                      static_cast<long>(idle_.size() + resetting_.size()) < 2L * targetSize_;
    if (!room) {
        renderer->destroy();
        return;
    }
    RendererWebView* key = renderer.get();
    if (resetting_.count(key)) return;
    // Entered before the reset starts, because resetForReuse() may refuse and call back at once,
    // and finishRecycle() must find the entry. The map keeps the renderer alive meanwhile; the
    // callback, which the renderer itself stores, holds it weakly to avoid a cycle.
    resetting_[key] = renderer;
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<RendererWebView> weak = renderer;
    renderer->resetForReuse([this, alive, weak, key](bool success) {
        if (alive.expired() || weak.expired()) return;
        finishRecycle(key, success);
    });
}

void RendererPool::finishRecycle(RendererWebView* key, bool success) {
    auto found = resetting_.find(key);
    // drain() empties the map before it destroys anything, so a callback that arrives through it
    // ends here.
    if (found == resetting_.end()) return;
    auto renderer = std::move(found->second);
    resetting_.erase(found);
    // Checked again because the target may have shrunk or other renderers may have come back
    // during the reset.
    if (success && targetSize_ > 0 && static_cast<long>(idle_.size()) < 2L * targetSize_) {
        idle_.push_back(std::move(renderer));
        bump(recycled_);
    } else {
        renderer->destroy();
    }
}

void RendererPool::drain() {
    checkOnMainThread("RendererPool");
    stopObserver();
    // Both containers are emptied into locals first. destroy() ends a pending reset, whose
    // callback runs finishRecycle(); that would otherwise erase from the map this loop is walking.
    auto idle = std::move(idle_);
    idle_.clear();
    auto resetting = std::move(resetting_);
    resetting_.clear();
    for (auto& renderer : idle) renderer->destroy();
    for (auto& [key, renderer] : resetting) renderer->destroy();
}

}  // namespace bw
