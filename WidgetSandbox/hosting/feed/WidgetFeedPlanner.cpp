/*
 * Decides which widgets one space should create and drop. `plan` measures the entries against the
 * viewport and splits them into live ones and candidates, grants creations in order of urgency,
 * then picks drops among the widgets live on entry. The live count runs through both steps, so
 * creations can push older widgets out in the same plan.
 */
#include "WidgetSandbox/hosting/feed/WidgetFeedPlanner.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bw {
namespace {

// A touching edge still counts as off screen, by this much.
constexpr double minimumGap = 0.001;

double screenHeight(const FeedRect& viewport) { return std::max(viewport.absHeight(), 1.0); }

struct Measured {
    std::int64_t id;
    double distance;
};

bool inDirectionOfMotion(double distance, double velocity) {
    return (distance > 0 && velocity >= 0) || (distance < 0 && velocity < 0);
}

}  // namespace

double WidgetFeedPlanner::distance(const FeedRect& rect, const FeedRect& viewport) {
    const double h = screenHeight(viewport);
    if (rect.maxY() <= viewport.minY())
        return -std::max(viewport.minY() - rect.maxY(), minimumGap) / h;
    if (rect.minY() >= viewport.maxY())
        return std::max(rect.minY() - viewport.maxY(), minimumGap) / h;
    return 0;
}

// A seat of zero height inside the viewport has distance 0 yet fails here: it may be created but
// is not reported visible.
bool WidgetFeedPlanner::intersects(const FeedRect& rect, const FeedRect& viewport) {
    return rect.maxY() > viewport.minY() && rect.minY() < viewport.maxY() && rect.absHeight() > 0;
}

WidgetFeedReach WidgetFeedPlanner::prefetchReach(double velocity, const FeedRect& viewport,
                                                 const WidgetFeedPolicy& policy) {
    // At 4000 points per second and 0.35 seconds the reach is 1400 points, or 1.75 screens of 800;
    // at rest `prefetchScreens` applies. The cap is taken last, so it wins over both.
    double x = std::fabs(velocity) * policy.prefetchSeconds;
    if (viewport.absHeight() >= 1) x /= viewport.absHeight();
    const double ahead = std::min(std::max(x, policy.prefetchScreens), policy.maxPrefetchScreens);
    return {ahead, policy.behindScreens};
}

bool WidgetFeedPlanner::prepared(double distance, double velocity, const FeedRect& viewport,
                                 const WidgetFeedPolicy& policy) {
    // Direction is ignored: the longer reach counts on both sides, so turning the scroll around
    // changes nothing here.
    const auto reach = prefetchReach(velocity, viewport, policy);
    return std::fabs(distance) <= std::max(reach.ahead, reach.behind) + policy.prepareMargin;
}

WidgetFeedPlan WidgetFeedPlanner::plan(const std::vector<WidgetFeedEntry>& entries,
                                       const FeedRect& viewport, double velocity, bool onScreen,
                                       const WidgetFeedPolicy& policy) {
    WidgetFeedPlan result;
    const double ahead = prefetchReach(velocity, viewport, policy).ahead;
    const double behind = policy.behindScreens;
    const double infinity = std::numeric_limits<double>::infinity();

    std::vector<Measured> live;
    struct Candidate {
        std::int64_t id;
        double distance;
        double key;
        bool hasSnapshot;
    };
    std::vector<Candidate> candidates;

    for (const auto& entry : entries) {
        if (!entry.rect) {
            // An unplaced live widget still uses up budget. Its infinite distance spares it from
            // the distance rule below, but puts it first in line when the budget is exceeded.
            if (entry.live) live.push_back({entry.id, infinity});
            continue;
        }
        const double d = distance(*entry.rect, viewport);
        if (onScreen && d == 0 && intersects(*entry.rect, viewport)) result.visible.insert(entry.id);
        if (entry.live) {
            live.push_back({entry.id, d});
            continue;
        }
        const double a = std::fabs(d);
        const bool ahead_ = inDirectionOfMotion(d, velocity);
        bool candidate;
        if (d == 0) {
            candidate = true;
        } else if (ahead_) {
            candidate = a <= ahead;
        } else if (velocity != 0) {
            candidate = behind > 0 && a <= behind;
        } else {
            // At rest a seat above may use the longer reach, 1.5 screens by default; while the
            // viewport moves down it gets only 0.5.
            candidate = a <= std::max(ahead, behind);
        }
        if (!candidate) continue;
        // Seats behind rank as if more than twice as far: 0.4 screens behind gives 1.05 and comes
        // after one 1.0 ahead. On-screen seats, at -1, precede both.
        const double key = d == 0 ? -1 : ahead_ ? a : 2 * a + 0.25;
        candidates.push_back({entry.id, d, key, entry.hasSnapshot});
    }

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
        return l.key != r.key ? l.key < r.key : l.id < r.id;
    });

    const bool fast = policy.bootSnapshotsOnlyWhenSlow && std::fabs(velocity) > policy.slowVelocity;
    std::int64_t liveCount = static_cast<std::int64_t>(live.size());
    std::int64_t offScreenCreates = 0;
    for (const auto& c : candidates) {
        if (fast && c.hasSnapshot) {
            ++result.deferred;
        } else if (c.distance == 0) {
            // On-screen seats ignore the budget and the per-tick limit but use up room. With 22
            // live, a budget of 24 and one creation per tick, a visible seat makes 23 and an
            // off-screen one 24; later off-screen seats find the budget full and are not counted
            // as deferred.
            result.create.push_back(c.id);
            ++liveCount;
        } else if (liveCount < policy.liveBudget) {
            if (offScreenCreates < policy.createsPerTick) {
                result.create.push_back(c.id);
                ++liveCount;
                ++offScreenCreates;
            } else {
                ++result.deferred;
            }
        }
    }

    std::set<std::int64_t> dropSet;
    // By default this is 4 screens, equal to the prefetch cap, so a seat created at full reach is
    // not dropped for distance at once.
    const double dropBeyond = policy.keepScreens + policy.dropHysteresis;
    for (const auto& m : live) {
        const double a = std::fabs(m.distance);
        if (std::isfinite(a) && a > dropBeyond) dropSet.insert(m.id);
    }

    std::int64_t remaining = liveCount - static_cast<std::int64_t>(dropSet.size());
    if (remaining > policy.liveBudget) {
        // Widgets within the reach stay even over budget, since the next plan could ask for them
        // again; the live count may therefore end above `liveBudget`.
        const double keepWithin = std::max(ahead, behind);
        std::vector<Measured> far;
        for (const auto& m : live)
            if (!dropSet.count(m.id) && std::fabs(m.distance) > keepWithin) far.push_back(m);
        std::sort(far.begin(), far.end(), [](const Measured& l, const Measured& r) {
            const double la = std::fabs(l.distance), ra = std::fabs(r.distance);
            return la != ra ? la > ra : l.id < r.id;
        });
        for (const auto& m : far) {
            if (remaining <= policy.liveBudget) break;
            dropSet.insert(m.id);
            --remaining;
        }
    }

    for (const auto& m : live)
        if (dropSet.count(m.id)) result.drop.push_back(m.id);
    return result;
}

}  // namespace bw
