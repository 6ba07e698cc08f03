// Web-view renderers made and loading ahead of time in one environment, handed to new widget hosts
// and taken back from ended ones, reset in place for another widget. Creation happens only when the
// main loop is idle, one renderer per pass; memory pressure drains the pool and holds back creation
// and recycling for 30 seconds. Main thread only, no lock. Time is the process clock's media time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glib-object.h>

#include "WidgetSandbox/hosting/feed/FeedMainLoop.h"

typedef struct _GtkWidget GtkWidget;

namespace bw {

class RendererEnvironment;
class RendererWebView;

class RendererPool {
public:
    static constexpr double pressureBackOffSeconds = 30;
    static constexpr int viewHeight = 300;
    // After a pass in which `canRefill` held creation back, the next pass waits this long (an idle
    // source that ran again at once would keep the main loop busy).
    static constexpr unsigned heldBackPauseMs = 50;

    // The process's pool over the shared environment and the shared resources' renderer bundle.
    static RendererPool& shared();
    RendererPool(std::shared_ptr<RendererEnvironment> environment, std::string rendererBundle);
    ~RendererPool();
    RendererPool(const RendererPool&) = delete;
    RendererPool& operator=(const RendererPool&) = delete;

    int targetSize() const { return targetSize_; }
    // Trims to twice the target (draining at 0), then starts refilling.
    void setTargetSize(int size);

    double width = 360;
    std::string theme = "light";
    std::function<bool()> canRefill = [] { return true; };
    std::string rendererBundle;
    // Held weakly: newly made views wait in it (normally a GtkOffscreenWindow, so they have a size).
    void setParkingView(GtkWidget* view);
    GtkWidget* parkingView() const;

    void prewarm(int count);
    std::shared_ptr<RendererWebView> take();
    void recycle(std::shared_ptr<RendererWebView> renderer);
    void drain();
    // What the memory-pressure source runs; tests call it directly.
    void handleMemoryPressure();

    int created() const { return created_; }
    int taken() const { return taken_; }
    int hits() const { return hits_; }
    int recycled() const { return recycled_; }
    int count() const { return static_cast<int>(idle_.size()); }
    int resettingCount() const { return static_cast<int>(resetting_.size()); }
    bool isFilling() const { return observer_ != 0; }
    double pressureUntil() const { return pressureUntil_; }

private:
    void makeRenderer();
    void trimIdle();
    void startRefill();
    bool refillTick();
    void installObserver(bool afterPause);
    void stopObserver();
    void finishRecycle(RendererWebView* key, bool success);

    std::shared_ptr<RendererEnvironment> environment_;
    int targetSize_ = 0;
    GWeakRef parking_;
    int created_ = 0;
    int taken_ = 0;
    int hits_ = 0;
    int recycled_ = 0;
    std::vector<std::shared_ptr<RendererWebView>> idle_;
    std::map<RendererWebView*, std::shared_ptr<RendererWebView>> resetting_;
    unsigned observer_ = 0;
    bool pressureInstalled_ = false;
    std::unique_ptr<MemoryPressureWatch> pressureWatch_;
    double pressureUntil_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bw
