/*
 * Numbers the slots and passes what a slot's owner reports on to its feed, which does the
 * accounting. The feed is locked anew for each call; without one the reports are ignored, except
 * that `markLive` then sets the flag itself.
 */
#include "WidgetSandbox/hosting/feed/WidgetFeedSlot.h"

#include <atomic>

#include "WidgetSandbox/hosting/feed/WidgetFeed.h"

namespace bw {
namespace {

std::int64_t nextSlotId() {
    static std::atomic<std::int64_t> counter{0};
    return ++counter;
}

}  // namespace

WidgetFeedSlot::WidgetFeedSlot() : id_(nextSlotId()) {}

WidgetFeedSlot::~WidgetFeedSlot() {
    // Weak references to this slot have already expired here, so the feed is given the id.
    if (auto feed = feed_.lock()) feed->slotGone(id_);
}

void WidgetFeedSlot::snapshotStored(std::int64_t bytes) {
    if (auto feed = feed_.lock()) feed->slotStoredSnapshot(*this, bytes);
}

void WidgetFeedSlot::snapshotRemoved() {
    if (auto feed = feed_.lock()) feed->slotRemovedSnapshot(*this);
}

void WidgetFeedSlot::snapshotUsed() {
    if (auto feed = feed_.lock()) feed->slotUsedSnapshot(*this);
}

void WidgetFeedSlot::markLive(bool live) {
    if (auto feed = feed_.lock())
        feed->slotMarkedLive(*this, live);
    else
        live_ = live;
}

void WidgetFeedSlot::setNeedsUpdate() {
    if (auto feed = feed_.lock()) feed->setNeedsUpdate();
}

}  // namespace bw
