/*
 * Builds widget hosts ahead of need on a small set of serial queues and hands each out as a
 * `WidgetPrepared`. `prepare` gets a shell, makes the host on its queue and routes the host's
 * reports to `readinessUpdate`, which wakes waiters and posts the ready callback to the main
 * queue. A preparation ends by `adopt` or `discard`, whichever claims it first. Tracked ones are
 * also held in the shared state, where the oldest are discarded above the limit.
 */
#include "WidgetSandbox/hosting/bubble/WidgetPreparer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"

namespace bw {
namespace {

// `lock` guards all the fields. `outstanding` finds a preparation by address and `order` keeps the
// age for eviction; both own it, so an entry must leave both.
struct PreparerState {
    std::mutex lock;
    std::int64_t started = 0;
    std::int64_t evicted = 0;
    WidgetPreparer::ShellSource linkedShellSource;
    // Made once, never removed: hosts bound to them may live as long as the process.
    std::vector<SerialQueue*> queues;
    std::size_t queueCounter = 0;
    std::map<const WidgetPrepared*, std::shared_ptr<WidgetPrepared>> outstanding;
    std::deque<std::shared_ptr<WidgetPrepared>> order;
};

PreparerState& state() {
    // Never freed, so queues still running while the process exits find it intact.
    static PreparerState* s = new PreparerState();
    return *s;
}

using PreparerSettings = ProcessSettings<WidgetPreparer::Settings>;

// The caller holds `s.lock`. Queues are taken in turn: with two of them, counters 0, 1 and 2 give
// the first, the second and the first again.
SerialQueue& nextQueueLocked(PreparerState& s) {
    if (s.queues.empty()) {
        // A count below 1 still gives one queue, which the modulo below needs.
        const auto count = std::max<std::int64_t>(PreparerSettings::current()->queueCount, 1);
        for (std::int64_t i = 0; i < count; ++i)
            s.queues.push_back(
                new SerialQueue("widget.prepare." + std::to_string(i), QualityOfService::userInitiated));
    }
    SerialQueue& queue = *s.queues[s.queueCounter % s.queues.size()];
    ++s.queueCounter;
    return queue;
}

}  // namespace

WidgetPrepared::WidgetPrepared(std::shared_ptr<PreparableHost> host, double width, WidgetTheme theme)
    : host_(std::move(host)), width_(width), theme_(std::move(theme)), startedAt_(mediaTime()) {}

double WidgetPrepared::height() const {
    std::lock_guard guard(lock_);
    return height_;
}

bool WidgetPrepared::isReady() const {
    std::lock_guard guard(lock_);
    return ready_;
}

// Counted from the construction of this object, which follows the making of the host, so that time
// isn't included. A host that died counts as ready too.
std::optional<double> WidgetPrepared::readyLatency() const {
    std::lock_guard guard(lock_);
    if (!ready_ || !readyAt_) return std::nullopt;
    return *readyAt_ - startedAt_;
}

bool WidgetPrepared::isAdopted() const {
    std::lock_guard guard(lock_);
    return adopted_;
}

// Ready means drawn with content, or dead, so that waiters don't wait for a host that can't
// finish. The height is still updated after that. Waiters are released here on the reporting
// thread, and only the callback goes through the main queue.
void WidgetPrepared::readinessUpdate(const HostReport& d) {
    std::unique_lock guard(lock_);
    if (d.height > 0) height_ = d.height;
    if (ready_ || !((d.rendered && d.firstContentMs) || d.dead)) return;
    ready_ = true;
    readyAt_ = mediaTime();
    if (signaled_) return;
    signaled_ = true;
    guard.unlock();
    done_.release();
    guard.lock();
    auto onReady = onReady_;
    guard.unlock();
    if (onReady) {
        // `self` keeps the preparation alive until the posted callback has run.
        MainQueue::shared()->async([onReady, self = shared_from_this()] { onReady(self); });
    }
}

// With a timeout of zero, below zero or NaN this only tells the present state. It must not block
// the queue the host was made on, since the first readiness update runs there.
bool WidgetPrepared::wait(double timeout) {
    if (isReady()) return true;
    if (!(timeout > 0)) return false;
    // The cap keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, which fit in 64
    // bits.
    const auto span = std::chrono::duration<double>(std::min(timeout, 1e9));
    if (!done_.try_acquire_for(span)) return false;
    // Pass it on, so every other waiter wakes as well.
    done_.release();
    return true;
}

// The callback is stored and `ready_` read under one lock, so a callback set after readiness is
// still posted.
void WidgetPrepared::setOnReady(std::function<void(const std::shared_ptr<WidgetPrepared>&)> onReady) {
    bool ready;
    {
        std::lock_guard guard(lock_);
        onReady_ = onReady;
        ready = ready_;
    }
    if (onReady && ready) {
        MainQueue::shared()->async([onReady, self = shared_from_this()] { onReady(self); });
    }
}

// The first claim wins and makes the caller responsible for ending the host. Later calls, and
// calls after `discard`, get null.
std::shared_ptr<PreparableHost> WidgetPrepared::adopt() {
    std::lock_guard guard(lock_);
    if (adopted_) return nullptr;
    adopted_ = true;
    return host_;
}

void WidgetPrepared::discard() {
    bool destroyHost = false;
    {
        std::lock_guard guard(lock_);
        // `adopted_` marks any claim, so `isAdopted` is also true after a discard. The host is
        // destroyed outside the lock because a report it sends meanwhile would need that lock.
        if (!adopted_) adopted_ = destroyHost = true;
    }
    if (destroyHost && host_) host_->destroy();
    // This may release the preparer's last references, so the caller must hold its own.
    WidgetPreparer::forget(*this);
}

void WidgetPreparer::installLinkedShellSource(ShellSource source) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.linkedShellSource = std::move(source);
}

std::shared_ptr<WidgetPrepared> WidgetPreparer::prepare(double width, const WidgetTheme& theme,
                                                        const HostMaker& makeHost, bool tracked) {
    auto& s = state();
    // Read once, so that source, wait and limit come from the same settings.
    const auto settings = PreparerSettings::current();
    ShellSource source = settings->shellSource;
    if (!source) {
        std::lock_guard guard(s.lock);
        source = s.linkedShellSource;
    }
    // Called without the lock, so a slow shell doesn't hold up other users of the state.
    auto shell = source ? source(width, settings->shellWait) : nullptr;
    if (!shell) return nullptr;

    SerialQueue* queue;
    {
        std::lock_guard guard(s.lock);
        queue = &nextQueueLocked(s);
        ++s.started;
    }
    // Built on its queue, where all of its later work runs; the caller waits. Nothing queued there
    // waits for the main thread (a renderer's main-thread work is posted, never awaited).
    std::shared_ptr<PreparableHost> host;
    if (makeHost) host = queue->sync([&] { return makeHost(shell, *queue); });
    if (!host) return nullptr;
    auto prepared = std::make_shared<WidgetPrepared>(host, width, theme);

    // The preparation owns the host and the host keeps the hook, so the hook holds the preparation
    // weakly to avoid a cycle. The state is read once after the hook is set, to catch changes
    // published earlier.
    queue->async([weak = std::weak_ptr<WidgetPrepared>(prepared), host] {
        host->setOnChangeOnExecutor([weak](const HostReport& d) {
            if (auto p = weak.lock()) p->readinessUpdate(d);
        });
        if (auto p = weak.lock()) p->readinessUpdate(host->diagnostics());
    });

    if (!tracked) return prepared;
    std::vector<std::shared_ptr<WidgetPrepared>> evictions;
    {
        std::lock_guard guard(s.lock);
        s.outstanding[prepared.get()] = prepared;
        s.order.push_back(prepared);
        // With a limit of 2, a third preparation evicts the oldest. With a limit of 0 the new one
        // is evicted itself and returned already discarded, so its `adopt` gives null.
        while (static_cast<std::int64_t>(s.order.size()) > settings->outstandingLimit) {
            auto oldest = s.order.front();
            s.order.pop_front();
            if (s.outstanding.erase(oldest.get())) {
                evictions.push_back(oldest);
                ++s.evicted;
            }
        }
    }
    // Done after the lock is released, because `discard` calls `forget`, which takes the same
    // lock.
    for (const auto& p : evictions) p->discard();
    return prepared;
}

void WidgetPreparer::forget(const WidgetPrepared& prepared) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // Untracked or already evicted preparations aren't in the map, and nothing more is to be done.
    if (!s.outstanding.erase(&prepared)) return;
    std::erase_if(s.order, [&](const auto& p) { return p.get() == &prepared; });
}

void WidgetPreparer::adopted(const WidgetPrepared& prepared) { forget(prepared); }

SerialQueue& WidgetPreparer::nextQueue() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return nextQueueLocked(s);
}

std::int64_t WidgetPreparer::outstandingCount() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return static_cast<std::int64_t>(s.outstanding.size());
}

// The setter changes its field through `update`, which leaves the other settings as they are.
#define BW_PREPARER_VALUE(type, getter, setter, field)                                                     \
    type WidgetPreparer::getter() { return PreparerSettings::current()->field; }                           \
    void WidgetPreparer::setter(type value) {                                                              \
        PreparerSettings::update([value](WidgetPreparer::Settings& settings) { settings.field = value; }); \
    }
// The queues are made on first use, so a later change shows in `queueCount()` but not in their
// number.
BW_PREPARER_VALUE(std::int64_t, queueCount, setQueueCount, queueCount)
BW_PREPARER_VALUE(std::int64_t, outstandingLimit, setOutstandingLimit, outstandingLimit)
BW_PREPARER_VALUE(double, shellWait, setShellWait, shellWait)
#undef BW_PREPARER_VALUE

std::int64_t WidgetPreparer::started() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.started;
}

std::int64_t WidgetPreparer::evicted() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.evicted;
}

}  // namespace bw
