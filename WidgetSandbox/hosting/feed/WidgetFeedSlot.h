// One widget seat of the feed. Its owner (the chat bubble) sets the callbacks through which the feed
// creates, drops, shows, hides, pauses and prepares the widget and releases its snapshot; the
// application sets `locate` and `space`. Main thread only, like the feed.
//
// Slots live in shared pointers (the feed keeps weak references to them). A slot released without
// `WidgetFeed::unregister` leaves its feed as it goes, taking its snapshot bytes out of the total.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "WidgetSandbox/hosting/feed/FeedRect.h"

namespace bw {

class WidgetFeed;
class WidgetFeedSpace;

class WidgetFeedSlot : public std::enable_shared_from_this<WidgetFeedSlot> {
public:
    WidgetFeedSlot();
    ~WidgetFeedSlot();
    WidgetFeedSlot(const WidgetFeedSlot&) = delete;
    WidgetFeedSlot& operator=(const WidgetFeedSlot&) = delete;

    // From a process-wide counter: 1 for the first slot, never reused.
    std::int64_t id() const { return id_; }

    std::weak_ptr<WidgetFeedSpace> space;

    std::function<std::optional<FeedRect>()> locate;
    // Makes the widget live; answers whether it is live now.
    std::function<bool()> create;
    std::function<void()> drop;
    std::function<void(bool)> visibilityChanged;
    std::function<void()> snapshotEvicted;
    std::function<void(bool)> pauseChanged;
    std::function<void(bool)> prepareChanged;

    bool isPrepared() const { return prepared_; }
    std::int64_t snapshotBytes() const { return snapshotBytes_; }
    bool isLive() const { return live_; }
    bool isVisible() const { return visible_; }
    bool isPausedOnScreen() const { return pausedOnScreen_; }

    // The owner keeps a snapshot of `bytes` bytes now.
    void snapshotStored(std::int64_t bytes);
    void snapshotRemoved();
    // The owner showed its snapshot: it becomes the most recently used.
    void snapshotUsed();
    // The widget became live or stopped being live other than through `create` and `drop`.
    void markLive(bool live);
    void setNeedsUpdate();

private:
    friend class WidgetFeed;

    const std::int64_t id_;
    bool prepared_ = false;
    std::int64_t snapshotBytes_ = 0;
    bool live_ = false;
    bool visible_ = false;
    bool pausedOnScreen_ = false;
    std::int64_t snapshotUse_ = 0;
    std::weak_ptr<WidgetFeed> feed_;
};

}  // namespace bw
