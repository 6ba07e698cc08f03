// The pure half of the feed: one space's seats, viewport and scroll velocity in, the widgets to
// create and drop and those on screen out. No state, no threads; every answer depends only on the
// arguments.
//
// Geometry is vertical only. Before the viewport means at smaller y. Velocity is the rate of change
// of the viewport's minimum y; the motion points towards larger y when it is zero or positive.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "WidgetSandbox/hosting/feed/FeedRect.h"
#include "WidgetSandbox/hosting/feed/WidgetFeedPolicy.h"

namespace bw {

struct WidgetFeedEntry {
    std::int64_t id = 0;
    std::optional<FeedRect> rect;  // absent when the seat cannot be placed
    bool live = false;
    bool hasSnapshot = false;

    bool operator==(const WidgetFeedEntry&) const = default;
};

struct WidgetFeedPlan {
    std::vector<std::int64_t> create;  // in the order of creation
    std::vector<std::int64_t> drop;    // in input order
    std::set<std::int64_t> visible;
    std::int64_t deferred = 0;  // candidates held back; plan again soon

    bool operator==(const WidgetFeedPlan&) const = default;
};

struct WidgetFeedReach {
    double ahead = 0;
    double behind = 0;

    bool operator==(const WidgetFeedReach&) const = default;
};

struct WidgetFeedPlanner {
    WidgetFeedPlanner() = delete;

    // Signed distance in screens: negative before the viewport, 0 for any overlap of the vertical
    // range, and at least 0.001 points away for a rectangle that only touches an edge.
    static double distance(const FeedRect& rect, const FeedRect& viewport);
    static bool intersects(const FeedRect& rect, const FeedRect& viewport);
    static WidgetFeedReach prefetchReach(double velocity, const FeedRect& viewport,
                                         const WidgetFeedPolicy& policy);
    static bool prepared(double distance, double velocity, const FeedRect& viewport,
                         const WidgetFeedPolicy& policy);
    static WidgetFeedPlan plan(const std::vector<WidgetFeedEntry>& entries, const FeedRect& viewport,
                               double velocity, bool onScreen, const WidgetFeedPolicy& policy);
};

}  // namespace bw
