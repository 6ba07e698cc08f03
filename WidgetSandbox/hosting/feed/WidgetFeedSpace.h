// A scrolling area that shows widget seats to the feed. The application implements it; the feed
// holds spaces weakly and tells them apart by identity. Every rectangle a space answers, and every
// rectangle its slots locate, is in the space's own coordinates.
#pragma once

#include <memory>
#include <vector>

#include "WidgetSandbox/hosting/feed/FeedRect.h"

namespace bw {

class WidgetFeedSlot;

class WidgetFeedSpace {
public:
    virtual ~WidgetFeedSpace() = default;

    // The visible rectangle.
    virtual FeedRect viewport() const = 0;
    // Whether the space is shown at all.
    virtual bool isOnScreen() const = 0;
    // The slots whose seats lie in or overlap `rect`.
    virtual std::vector<std::shared_ptr<WidgetFeedSlot>> slots(const FeedRect& rect) = 0;
};

}  // namespace bw
