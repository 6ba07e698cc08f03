#include "WidgetSandbox/hosting/host/MainQueueGLib.h"

#include <glib.h>

#include <cmath>
#include <limits>

#include "WidgetSandbox/hosting/host/GLibHandOff.h"

namespace bw {

namespace {

// What a GLib source owns: the block and whatever keeps its target alive.
struct Pending {
    std::function<void()> run;
};

gboolean runOnce(gpointer data) {
    takeOver(data);
    static_cast<Pending*>(data)->run();
    return G_SOURCE_REMOVE;
}

void release(gpointer data) {
    takeOver(data);
    delete static_cast<Pending*>(data);
}

void addSource(GSource* source, std::function<void()> run) {
    auto* pending = new Pending{std::move(run)};
    g_source_set_callback(source, runOnce, pending, release);
    handOff(pending);  // after everything this thread made for the source
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace

std::shared_ptr<MainQueueGLib> MainQueueGLib::make() { return std::shared_ptr<MainQueueGLib>(new MainQueueGLib()); }

std::shared_ptr<MainQueueGLib> MainQueueGLib::install() {
    auto queue = make();
    MainQueue::setShared(queue);
    return queue;
}

void MainQueueGLib::async(Block block) {
    bool schedule;
    {
        std::lock_guard lock(lock_);
        blocks_.push_back(std::move(block));
        schedule = !drainScheduled_;
        drainScheduled_ = true;
    }
    if (!schedule) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    addSource(source, [self = shared_from_this()] { self->drain(); });
}

void MainQueueGLib::drain() {
    // Only the blocks present now: what they post runs on a later dispatch, after sources that
    // became ready meanwhile, as a run loop would order it.
    std::deque<Block> batch;
    {
        std::lock_guard lock(lock_);
        batch.swap(blocks_);
        drainScheduled_ = false;
    }
    for (auto& block : batch) {
        block();
        block = nullptr;
    }
}

void MainQueueGLib::asyncAfter(double delaySeconds, Block block) {
    double ms = std::isnan(delaySeconds) || delaySeconds < 0 ? 0 : std::ceil(delaySeconds * 1000);
    constexpr double maxMs = std::numeric_limits<guint>::max();
    GSource* source = g_timeout_source_new(static_cast<guint>(std::min(ms, maxMs)));
    addSource(source, std::move(block));
}

bool MainQueueGLib::isCurrent() const {
    return isMainThread() || g_main_context_is_owner(g_main_context_default());
}

}  // namespace bw
