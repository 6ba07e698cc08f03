/*
 * Takes a widget's host through its stages: pending in a background boot, moving to the main
 * thread, live, and dropped. `makeHost` chooses the source and starts no second host while
 * `host_`, `adopting_` or `pendingPrepared_` is set. A pending host goes through `adoptPending`,
 * `beginAdoption` and `finishAdoption` before it becomes `host_`, while a factory host gets there
 * directly. From then on its reports arrive in `applyDiagnostics`, which updates the height and
 * content state. Height, content flag and snapshot belong to the bubble and outlast the host.
 */
#include "WidgetSandbox/hosting/bubble/WidgetBubble.h"

#include <algorithm>
#include <cmath>

#include "platform/MainQueue.h"

namespace bw {

// The callbacks use `weak_from_this()`, which works only once a `shared_ptr` owns the bubble, so
// they can't be installed in the constructor. They are in place before the feed learns of the
// slot.
std::shared_ptr<WidgetBubble> WidgetBubble::make(std::string html, WidgetTheme theme, double width,
                                                 HostOptions options, std::shared_ptr<WidgetFeed> feed,
                                                 HostFactory makeHost, BackgroundBoot backgroundBoot) {
    std::shared_ptr<WidgetBubble> bubble(new WidgetBubble(std::move(html), std::move(theme), width,
                                                          std::move(options), feed, std::move(makeHost),
                                                          std::move(backgroundBoot)));
    bubble->installSlotCallbacks();
    if (feed) feed->registerSlot(bubble->slot_);
    return bubble;
}

WidgetBubble::WidgetBubble(std::string html, WidgetTheme theme, double width, HostOptions options,
                           std::shared_ptr<WidgetFeed> feed, HostFactory makeHost,
                           BackgroundBoot backgroundBoot)
    : html_(std::move(html)),
      options_(std::move(options)),
      width_(width),
      theme_(std::move(theme)),
      makeHost_(std::move(makeHost)),
      backgroundBoot_(std::move(backgroundBoot)),
      feed_(feed) {}

// Whatever stage the host is in, it is ended here: a live or moving host is destroyed, a pending
// preparation discarded.
WidgetBubble::~WidgetBubble() {
    if (auto feed = feed_.lock()) feed->unregisterSlot(*slot_);
    if (host_) host_->destroy();
    if (adopting_) adopting_->destroy();
    if (pendingPrepared_) pendingPrepared_->discard();
}

void WidgetBubble::installSlotCallbacks() {
    std::weak_ptr<WidgetBubble> weak = weak_from_this();
    // Success means that a host exists or is on its way; a pending or moving one counts too.
    slot_->create = [weak] {
        auto bubble = weak.lock();
        return bubble && bubble->makeHost(false) != nullptr;
    };
    slot_->drop = [weak] {
        if (auto bubble = weak.lock()) bubble->dropHost();
    };
    slot_->visibilityChanged = [weak](bool visible) {
        if (auto bubble = weak.lock()) bubble->visibilityChanged(visible);
    };
    slot_->pauseChanged = [weak](bool paused) {
        auto bubble = weak.lock();
        if (bubble && bubble->onPauseChange) bubble->onPauseChange(paused);
    };
    slot_->prepareChanged = [weak](bool prepared) {
        auto bubble = weak.lock();
        if (bubble && bubble->onPrepareChange) bubble->onPrepareChange(prepared);
    };
    // This eviction comes from the slot, so unlike in `clearSnapshot` nothing is reported back to
    // it.
    slot_->snapshotEvicted = [weak] {
        auto bubble = weak.lock();
        if (!bubble) return;
        bubble->snapshot_.reset();
        if (bubble->onSnapshotChange) bubble->onSnapshotChange();
    };
}

void WidgetBubble::runLater(double seconds, std::function<void()> work) {
    if (delay)
        delay(seconds, std::move(work));
    else
        MainQueue::shared()->asyncAfter(seconds, std::move(work));
}

// Returns the host already held at any stage, else tries a ready-made one, a background boot and
// the factory, in that order. The result may therefore not be `host_` yet. Null means that the
// factory is missing or failed.
std::shared_ptr<BubbleHost> WidgetBubble::makeHost(bool visible) {
    if (host_) return host_;
    if (adopting_) return adopting_;
    if (pendingPrepared_) return std::dynamic_pointer_cast<BubbleHost>(pendingPrepared_->host());

    if (preparedHost) {
        if (auto ready = preparedHost()) {
            beginAdoption(ready, theme_);
            return ready;
        }
    }

    // A caller that wants a visible host skips the background boot and gets one from the factory
    // at once.
    if (!visible && options_.backgroundBoot && backgroundBoot_) {
        auto prepared = backgroundBoot_({html_, theme_, width_, options_});
        auto pendingHost = prepared ? std::dynamic_pointer_cast<BubbleHost>(prepared->host()) : nullptr;
        if (pendingHost) {
            ++backgroundBoots_;
            pendingPrepared_ = prepared;
            if (onPendingHost) onPendingHost(pendingHost);
            std::weak_ptr<WidgetBubble> weak = weak_from_this();
            // The preparation stores this callback, so a strong reference to itself would keep it
            // alive for good. The comparison ignores a preparation that was dropped or already
            // adopted in the meantime.
            std::weak_ptr<WidgetPrepared> weakPrepared = prepared;
            prepared->setOnReady([weak, weakPrepared](const std::shared_ptr<WidgetPrepared>&) {
                auto bubble = weak.lock();
                auto p = weakPrepared.lock();
                if (bubble && p && bubble->pendingPrepared_ == p) bubble->adoptPending();
            });
            return pendingHost;
        }
        // A preparation whose host is no `BubbleHost` can't be used here; it is ended and the
        // factory takes over.
        if (prepared) prepared->discard();
    }

    HostOptions options = options_;
    // The options can only hold visibility back: with `options_.visible` false, even a visible
    // request makes a hidden host.
    options.visible = visible ? options_.visible : false;
    auto made = makeHost_ ? makeHost_({html_, theme_, width_, options}) : nullptr;
    if (!made) return nullptr;

    // Raised before `watch` and the timer below, which capture the new number; callbacks with an
    // older one no longer match.
    ++generation_;
    // With an old height of 300, a new host that reports 120 leaves the bubble at 300, and one
    // that reports 340 raises it to 340.
    heightFloor_ = holdsHeightOnRebuild && hasContent_ ? height_ : 0;
    // If content was shown before, reports of the new host are held back until it has drawn, so
    // half-loaded heights don't move the bubble.
    isAwaitingRender_ = hasContent_;
    hostHasContent_ = false;
    watch(made);
    host_ = made;
    if (configure) configure(made);
    if (onHostChange) onHostChange();
    runLater(bootGrace, [weak = weak_from_this(), generation = generation_] {
        if (auto bubble = weak.lock()) bubble->bootGraceCheck(generation);
    });
    return made;
}

void WidgetBubble::watch(const std::shared_ptr<BubbleHost>& host) {
    host->setOnChange([weak = weak_from_this(), generation = generation_](const HostReport& d) {
        auto bubble = weak.lock();
        if (bubble && bubble->generation_ == generation) bubble->applyDiagnostics(d);
    });
}

// Hides a host that is still off screen when its grace time ends. A dropped or replaced host fails
// the first two tests.
void WidgetBubble::bootGraceCheck(std::int64_t generation) {
    if (generation != generation_ || !host_ || slot_->isVisible()) return;
    host_->setVisible(false);
}

// `adopting_` owns the host during the move, and the continuation holds it only weakly. It must be
// set before `moveToMain`, since `finishAdoption` compares against it.
void WidgetBubble::beginAdoption(const std::shared_ptr<BubbleHost>& host, const WidgetTheme& madeWith) {
    ++generation_;
    heightFloor_ = holdsHeightOnRebuild && hasContent_ ? height_ : 0;
    isAwaitingRender_ = false;
    hostHasContent_ = false;
    adopting_ = host;
    adoptingTheme_ = madeWith;
    host->moveToMain([weak = weak_from_this(), weakHost = std::weak_ptr<BubbleHost>(host),
                      generation = generation_] {
        auto bubble = weak.lock();
        auto adopted = weakHost.lock();
        if (bubble && adopted) bubble->finishAdoption(adopted, generation);
    });
}

void WidgetBubble::finishAdoption(const std::shared_ptr<BubbleHost>& host, std::int64_t generation) {
    // `dropHost` clears `adopting_` without raising the generation, so both tests are needed to
    // catch a move that was cancelled.
    if (generation != generation_ || adopting_ != host) return;
    adopting_.reset();
    ++adoptedHosts_;
    watch(host);
    host_ = host;
    host->setVisible(options_.visible && slot_->isVisible());
    // The theme may have changed while the host was booting or moving; it was made with the old one.
    if (!(adoptingTheme_ == theme_)) host->setTheme(theme_);
    if (configure) configure(host);
    if (onHostChange) onHostChange();
    // Changes published before `watch` reached no hook of this bubble, so the current state is
    // applied once by hand.
    applyDiagnostics(host->diagnostics());
}

void WidgetBubble::adoptPending() {
    if (!pendingPrepared_) return;
    // Emptied first, so a second call finds nothing to adopt. If `adopt` returns null, the host
    // was already claimed and no move starts.
    auto prepared = std::exchange(pendingPrepared_, nullptr);
    if (auto host = std::dynamic_pointer_cast<BubbleHost>(prepared->adopt()))
        beginAdoption(host, prepared->theme());
}

// First content is noted even while the bubble awaits a render; height, anchor and `onContent`
// come after that gate. `onContent` runs last, when the new height is already in place.
void WidgetBubble::applyDiagnostics(const HostReport& d) {
    if (d.firstContentMs && !hostHasContent_) {
        hostHasContent_ = true;
        // A host started visible while off screen has done its work once content appears, so it is
        // hidden without waiting for the grace time.
        if (host_ && !slot_->isVisible()) host_->setVisible(false);
        if (onHostContent) onHostContent();
    }
    if (isAwaitingRender_) {
        // A dead host ends the wait as well, since it may never draw.
        if (!d.rendered && !d.dead) return;
        isAwaitingRender_ = false;
    }
    resizeAnchor_ = d.resizeAnchor;
    // A height of 0 means unknown and keeps the last one. Differences of up to half a point are
    // ignored: from 200, a report of 200.4 changes nothing, while 201 does.
    if (d.height > 0) {
        const double h = std::max(d.height, heightFloor_);
        if (h > 0 && std::fabs(h - height_) > 0.5) {
            height_ = h;
            if (onHeightChange) onHeightChange();
        }
    }
    if (d.firstContentMs && !hasContent_) {
        hasContent_ = true;
        if (onContent) onContent();
    }
}

// Clearing the request makes a capture still in flight arrive for nothing. Each pointer is emptied
// before its host is ended, so code called from there already sees it gone. `onHostChange` runs
// only if a live host was dropped.
void WidgetBubble::dropHost() {
    snapshotRequest_.reset();
    if (auto prepared = std::exchange(pendingPrepared_, nullptr)) prepared->discard();
    if (auto adopting = std::exchange(adopting_, nullptr)) adopting->destroy();
    if (auto host = std::exchange(host_, nullptr)) {
        host->destroy();
        isAwaitingRender_ = false;
        hostHasContent_ = false;
        if (onHostChange) onHostChange();
    }
}

// The snapshot is requested before the host is hidden, while it still shows the widget. If
// adoption is still under way, `host_` is null here and `finishAdoption` sets the visibility
// later.
void WidgetBubble::visibilityChanged(bool visible) {
    if (visible)
        adoptPending();
    else
        takeSnapshot();
    if (host_) host_->setVisible(visible);
    if (onVisibilityChange) onVisibilityChange(visible);
}

// A pending boot isn't waited for: its move to the main thread starts now. The returned host may
// thus still be moving, with `host()` null until `finishAdoption`.
std::shared_ptr<BubbleHost> WidgetBubble::ensureHost() {
    if (host_) return host_;
    if (!makeHost(true)) return nullptr;
    slot_->markLive(true);
    adoptPending();
    return host_ ? host_ : adopting_;
}

// Does nothing before the current host has content, so no blank picture replaces a good one. The
// direct capture is tried first; the asynchronous one is the fallback, with one request at a time.
void WidgetBubble::takeSnapshot() {
    if (!hostHasContent_) return;
    if (captureSnapshot) {
        if (auto captured = captureSnapshot()) {
            storeSnapshot(std::move(captured->first), captured->second);
            return;
        }
    }
    if (!captureSnapshotAsync || snapshotRequest_ || !host_) return;
    const std::uint64_t token = ++nextSnapshotToken_;
    // Set before the call, because the capture may answer at once and `snapshotArrived` checks the
    // token.
    snapshotRequest_ = token;
    captureSnapshotAsync([weak = weak_from_this(), token, generation = generation_,
                          host = std::weak_ptr<BubbleHost>(host_)](std::optional<Snapshot> result) {
        // The bubble and the feed belong to the main thread, whichever thread captured.
        auto arrive = [weak, token, generation, host, result = std::move(result)]() mutable {
            if (auto bubble = weak.lock()) bubble->snapshotArrived(token, generation, host, std::move(result));
        };
        auto main = MainQueue::shared();
        if (main->isCurrent())
            arrive();
        else
            main->async(std::move(arrive));
    });
}

void WidgetBubble::snapshotArrived(std::uint64_t token, std::int64_t generation,
                                   const std::weak_ptr<BubbleHost>& host, std::optional<Snapshot> result) {
    // A different or missing token means that `dropHost` or `clearSnapshot` cancelled the request.
    // Otherwise it is closed even when the capture failed, so the next one can start.
    if (snapshotRequest_ != token) return;
    snapshotRequest_.reset();
    auto requested = host.lock();
    if (generation == generation_ && requested && requested == host_ && result)
        storeSnapshot(std::move(result->first), result->second);
}

void WidgetBubble::storeSnapshot(std::shared_ptr<void> object, std::int64_t bytes) {
    snapshot_ = std::move(object);
    // A size of 0 or less is reported as 1, so a stored snapshot has a positive size.
    slot_->snapshotStored(std::max<std::int64_t>(bytes, 1));
    if (onSnapshotChange) onSnapshotChange();
}

void WidgetBubble::clearSnapshot() {
    // Cancelled even when no snapshot is stored, or a capture in flight would bring one back after
    // the clear.
    snapshotRequest_.reset();
    if (!snapshot_) return;
    snapshot_.reset();
    slot_->snapshotRemoved();
    if (onSnapshotChange) onSnapshotChange();
}

void WidgetBubble::snapshotShown() { slot_->snapshotUsed(); }

// Refused while a host is pending or moving. Without a host the new document is just kept for the
// next one to be made from. With a live host, `html_` changes only on success, so a rebuild uses
// the document that took over.
void WidgetBubble::morph(const std::string& html, std::function<void(bool)> completion) {
    if (adopting_ || pendingPrepared_) {
        if (completion) completion(false);
        return;
    }
    if (!host_) {
        html_ = html;
        if (completion) completion(true);
        return;
    }
    host_->morph(html, [weak = weak_from_this(), html, completion = std::move(completion)](bool ok) {
        if (auto bubble = weak.lock(); bubble && ok) bubble->html_ = html;
        if (completion) completion(ok);
    });
}

void WidgetBubble::setTheme(const WidgetTheme& theme) {
    if (theme == theme_) return;
    theme_ = theme;
    // Pending and moving hosts aren't told here: `finishAdoption` compares the theme they were
    // made with and corrects it.
    if (host_) host_->setTheme(theme);
}

// No record is kept of the area a host was made with, so it must reach the host at every stage
// now; later hosts get it from `options_`.
void WidgetBubble::setContentSafeArea(const WidgetContentSafeArea& area) {
    if (area == options_.contentSafeArea) return;
    options_.contentSafeArea = area;
    if (host_) host_->setContentSafeArea(area);
    if (pendingPrepared_) {
        if (auto pending = std::dynamic_pointer_cast<BubbleHost>(pendingPrepared_->host()))
            pending->setContentSafeArea(area);
    }
    if (adopting_) adopting_->setContentSafeArea(area);
}

}  // namespace bw
