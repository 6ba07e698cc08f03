// The feed's tuning: how far around the viewport widgets stay live, how many may be live, how fast
// off-screen ones are created, the snapshot budget and what changes under memory pressure.
// Distances and reaches are in screens (one viewport height), velocities in points per second.
#pragma once

#include <algorithm>
#include <cstdint>

namespace bw {

struct WidgetFeedPolicy {
    double keepScreens = 3.0;
    double dropHysteresis = 1.0;
    double prefetchScreens = 1.5;
    double behindScreens = 0.5;
    double prefetchSeconds = 0.35;
    double maxPrefetchScreens = 4.0;
    std::int64_t liveBudget = 24;
    std::int64_t createsPerTick = 1;
    std::int64_t snapshotBudgetBytes = 32 * 1024 * 1024;
    bool bootSnapshotsOnlyWhenSlow = false;
    double slowVelocity = 400;
    // 0 or less turns pausing off.
    double pauseVelocity = 0;
    double resumeVelocity = 150;
    double prepareMargin = 0.5;
    std::int64_t pressureLiveBudget = 12;
    double pressureKeepScreens = 2.0;
    double pressureSeconds = 30;

    // The policy planned with while memory is short: live widgets kept closer and fewer of them.
    WidgetFeedPolicy pressureVariant() const {
        WidgetFeedPolicy p = *this;
        p.keepScreens = std::min(keepScreens, pressureKeepScreens);
        p.dropHysteresis = std::min(dropHysteresis, 0.5);
        p.liveBudget = std::min(liveBudget, pressureLiveBudget);
        return p;
    }

    bool operator==(const WidgetFeedPolicy&) const = default;
};

}  // namespace bw
